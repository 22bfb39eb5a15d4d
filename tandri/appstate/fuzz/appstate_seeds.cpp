// Seed writer of the app-state fuzz target: `appstate_fuzz_seeds <dir>`. Plaintext records with
// flat, nested-deep (past any sane depth) and very wide indexes, a record of every builder, and a
// snapshot and a patch of several records.
#include "tandri/appstate/patch_info.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"

#include <cstdio>
#include <string>

using namespace tandri;
using namespace tandri::appstate;

namespace {

// Writes numbered seed files whose first byte picks the fuzz target's mode and whose remaining
// bytes are that mode's input. One counter in main numbers the files, and a file that can't be
// opened is skipped with its number used up. Mode 2 bodies are records from plaintext(); the last
// two seeds are a snapshot for mode 0 and a patch for mode 1.
void write(const std::string& dir, int n, uint8_t mode, const pv::Bytes& body) {
  std::string path = dir + "/seed" + std::to_string(n);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fputc(mode, f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

// The index goes in as given, unparsed; without m the record has no value and gets version 2.
pv::Bytes plaintext(std::string index, const MutationInfo* m = nullptr) {
  WAWebProtobufSyncAction::SyncActionData d;
  d.set_index(std::move(index));
  if (m) *d.mutable_value() = m->Value;
  d.set_padding("");
  d.set_version(m ? m->Version : 2);
  return *proto::encode(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  int n = 0;
  JID chat = NewJID("123", "s.whatsapp.net");
  TimePoint t = TimePoint{} + std::chrono::seconds(1700000000);
  for (const auto& info : {BuildMuteAbs(chat, true, std::nullopt), BuildArchive(chat, true, t, std::nullopt, t),
                           BuildMarkChatAsRead(chat, false, t, std::nullopt, t)}) {
    for (const auto& m : info.Mutations) write(dir, n++, 2, plaintext(indexJSON(m.Index), &m));
  }
  write(dir, n++, 2, plaintext(std::string(60000, '[') + std::string(60000, ']')));
  std::string wide = "[";
  // Every element leaves a trailing comma, so the "z" appended below closes the array as valid
  // JSON with 12001 strings.
  for (int i = 0; i < 12000; ++i) wide += "\"abcdefgh\",";
  write(dir, n++, 2, plaintext(wide + "\"z\"]"));
  write(dir, n++, 2, plaintext("[\"a\",{\"b\":[1,2,{\"c\":null}]}]"));

  WAWebProtobufsServerSync::SyncdSnapshot snap;
  snap.mutable_version()->set_version(3);
  WAWebProtobufsServerSync::SyncdPatch patch;
  patch.mutable_version()->set_version(2);
  for (int i = 0; i < 50; ++i) {
    WAWebProtobufsServerSync::SyncdRecord r;
    r.mutable_index()->set_blob(std::string(32, static_cast<char>(i)));
    // 80 bytes leave 48 in front of the 32 that valueMACOf takes as the value MAC.
    r.mutable_value()->set_blob(std::string(80, static_cast<char>(i)));
    // Same bytes as the fuzz target's key ID, so its key lookup succeeds.
    r.mutable_keyid()->set_id(std::string("\x01\x02\x03", 3));
    *snap.add_records() = r;
    auto* m = patch.add_mutations();
    m->set_operation(i % 2);
    *m->mutable_record() = r;
  }
  write(dir, n++, 0, *proto::encode(snap));
  write(dir, n++, 1, *proto::encode(patch));
  return 0;
}
