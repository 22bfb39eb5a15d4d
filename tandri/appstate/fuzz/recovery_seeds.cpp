// Seed writer of the recovery fuzz target: `appstate_recovery_fuzz_seeds <dir>`. Good copies
// (plain, gzip, gzip in several members), copies with bytes after the last member, a copy whose
// hash its records do not give, gzip bombs (empty records; one record of empty repeated
// sub-records below and past the decoded-memory bound; records whose value holds every empty
// action), and records with deep and wide indexes.
#include "tandri/appstate/hash.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tandri;
using namespace tandri::appstate;
using WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

namespace {

void write(const std::string& dir, int n, bool compressed, const std::string& body) {
  std::string path = dir + "/seed" + std::to_string(n);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fputc(compressed ? 1 : 0, f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

SyncdSnapshotRecovery copyOf(const std::vector<std::string>& indexes) {
  SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(9);
  r.set_collectionname("regular_high");
  std::vector<pv::Bytes> macs;
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto* rec = r.add_mutationrecords();
    rec->set_keyid(std::string("\x01\x02\x03", 3));
    rec->set_mac(std::string(32, static_cast<char>('a' + i)));
    rec->mutable_value()->set_index(indexes[i]);
    rec->mutable_value()->set_version(2);
    rec->mutable_value()->mutable_value()->mutable_muteaction()->set_muted(true);
    macs.push_back(pv::toBytes(rec->mac()));
  }
  std::vector<pv::ByteView> views(macs.begin(), macs.end());
  HashState sum;
  WAPatchIntegrity.SubtractThenAddInPlace(sum.Hash, {}, views);
  r.set_collectionlthash(std::string(sum.Hash.begin(), sum.Hash.end()));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  int n = 0;
  const auto good = copyOf({R"(["mute","551@s.whatsapp.net"])", R"(["pin_v1","552@s.whatsapp.net"])",
                            R"(["archive","553@s.whatsapp.net"])"});
  const std::string raw = good.SerializeAsString();
  write(dir, n++, false, raw);
  write(dir, n++, true, gzip(raw));
  write(dir, n++, true, gzip(raw.substr(0, raw.size() / 2)) + gzip("") + gzip(raw.substr(raw.size() / 2)));
  write(dir, n++, true, gzip(raw) + "trailing");
  auto lost = good;
  lost.mutable_mutationrecords()->RemoveLast();
  write(dir, n++, true, gzip(lost.SerializeAsString()));

  // Inflated far past what the input is: empty records ("1a 00"), then one record whose action
  // holds a great many empty repeated sub-records.
  std::string empties;
  for (int i = 0; i < 8 << 20; ++i) empties += std::string("\x1a\x00", 2);
  write(dir, n++, true, gzip(empties));
  SyncdSnapshotRecovery wide = copyOf({R"(["archive","553@s.whatsapp.net"])"});
  auto* range = wide.mutable_mutationrecords(0)->mutable_value()->mutable_value()->mutable_archivechataction()
                    ->mutable_messagerange();
  for (int i = 0; i < 1000000; ++i) range->add_messages();
  write(dir, n++, true, gzip(wide.SerializeAsString()));
  for (int i = 0; i < 2000000; ++i) range->add_messages();
  write(dir, n++, true, gzip(wide.SerializeAsString()));
  SyncdSnapshotRecovery actions = copyOf({R"(["mute","551@s.whatsapp.net"])"});
  auto* v = actions.mutable_mutationrecords(0)->mutable_value()->mutable_value();
  for (int f = 0; f < v->GetDescriptor()->field_count(); ++f) {
    const auto* fd = v->GetDescriptor()->field(f);
    if (!fd->message_type() || fd->is_repeated()) continue;
    if (!v->GetReflection()->MutableMessage(v, fd)->IsInitialized()) v->GetReflection()->ClearField(v, fd);
  }
  std::string everyAction;
  for (int i = 0; i < 40000; ++i) everyAction += actions.SerializeAsString();
  write(dir, n++, true, gzip(everyAction));

  write(dir, n++, false, copyOf({std::string(60000, '[') + std::string(60000, ']')}).SerializeAsString());
  std::string many = "[";
  for (int i = 0; i < 12000; ++i) many += "\"abcdefgh\",";
  write(dir, n++, true, gzip(copyOf({many + "\"z\"]"}).SerializeAsString()));
  return 0;
}
