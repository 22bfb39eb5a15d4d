// Seed writer of the record wire fuzz target: `record_wire_fuzz_seeds <dir>` writes one record per
// file: a session with every part (chains, skipped keys, a pending key exchange and pre-key, a
// previous state), a sender key with keys, a record given twice (protobuf merges it), unknown
// fields of every wire type, and groups nested at and past protobuf's depth bound.
#include <cstdio>
#include <string>
#include <vector>

#include "tandri/store/signal_storage.pb.h"

namespace {

namespace pb = tandri::store::signalpb;

void chain(pb::SessionStructure::Chain* c, int keys) {
  c->set_senderratchetkey("\x05" + std::string(32, 'r'));
  c->set_senderratchetkeyprivate(std::string(32, 'p'));
  c->mutable_chainkey()->set_index(7);
  c->mutable_chainkey()->set_key(std::string(32, 'c'));
  for (int i = 0; i < keys; i++) {
    auto* k = c->add_messagekeys();
    k->set_index(i);
    k->set_cipherkey(std::string(32, 'k'));
    k->set_mackey(std::string(32, 'm'));
    k->set_iv(std::string(16, 'i'));
  }
}

void state(pb::SessionStructure* s) {
  s->set_sessionversion(3);
  s->set_localidentitypublic("\x05" + std::string(32, 'L'));
  s->set_remoteidentitypublic("\x05" + std::string(32, 'R'));
  s->set_rootkey(std::string(32, 'o'));
  s->set_previouscounter(2);
  chain(s->mutable_senderchain(), 0);
  chain(s->add_receiverchains(), 3);
  chain(s->add_receiverchains(), 0);
  auto* x = s->mutable_pendingkeyexchange();
  x->set_sequence(9);
  x->set_localbasekey("\x05" + std::string(32, 'b'));
  x->set_localidentitykeyprivate(std::string(32, 'q'));
  s->mutable_pendingprekey()->set_prekeyid(12);
  s->mutable_pendingprekey()->set_signedprekeyid(-3);
  s->mutable_pendingprekey()->set_basekey("\x05" + std::string(32, 'a'));
  s->set_remoteregistrationid(1);
  s->set_localregistrationid(4000000000u);
  s->set_needsrefresh(false);
  s->set_alicebasekey("\x05" + std::string(32, 'A'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pb::RecordStructure session;
  state(session.mutable_currentsession());
  state(session.add_previoussessions());
  pb::SenderKeyRecordStructure sender;
  auto* st = sender.add_senderkeystates();
  st->set_senderkeyid(77);
  st->mutable_senderchainkey()->set_iteration(1);
  st->mutable_senderchainkey()->set_seed(std::string(32, 's'));
  st->mutable_sendersigningkey()->set_public_("\x05" + std::string(32, 'P'));
  auto* mk = st->add_sendermessagekeys();
  mk->set_iteration(0);
  mk->set_seed(std::string(32, 'e'));
  const std::string s = session.SerializeAsString();
  std::vector<std::string> seeds = {
      s,
      sender.SerializeAsString(),
      s + s,
      s + std::string("\x78\x05\x79\x01\x02\x03\x04\x05\x06\x07\x08\x7a\x01\x00\x7d\x01\x02\x03\x04", 19),
      std::string(100, '\x1b') + std::string(100, '\x1c'),
      std::string(101, '\x1b') + std::string(101, '\x1c'),
      std::string(20000, '\x1b'),
  };
  for (size_t i = 0; i < seeds.size(); i++) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    std::fclose(f);
  }
  return 0;
}
