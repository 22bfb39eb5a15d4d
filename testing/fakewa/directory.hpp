// FakeDirectory: what the loopback chat server knows about other users for the sending road,
// attached to a FakeWA through addStanzaHandler. Test-only.
//
//   usync ("usync" get): one <user jid=…> per queried user that the directory knows, in query
//     order; with a "devices" query child <devices><device-list><device id=N [is_hosted=true]/>…
//     </device-list></devices>, with a "lid" child <lid val=LID/> when a LID is known. Unknown
//     users are left out of the answer. A user asked for by number (a "contact" child with
//     "+<digits>", as a check whether numbers are on WhatsApp asks) comes back as
//     <user jid=N@s.whatsapp.net><contact type=in|out>the text asked</contact></user>: "in" when
//     the directory knows the number.
//   privacy-token issue ("privacy" set <tokens>): an empty result.
//   message stanzas: every one is answered by the plan (default: <ack class=message id=… t=…
//     server_id=… [phash=the stanza's own phash]/>); a plan may instead keep silent, drop the
//     connection, add an "error", or put another "phash".
//
// The participant hash of the plan's phash checks is computed here from its definition
// ("2:" + base64 without padding of the first 6 bytes of SHA-256 over the sorted full device
// texts), independently of the client.
#pragma once

#include "testing/fakewa/fake_wa.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tandri::testing {

struct DirectoryDevice {
  uint16_t id = 0;
  bool hosted = false;
};

struct AckPlan {
  enum class Kind { Ack, Silent, Drop };
  Kind kind = Kind::Ack;
  int64_t error = 0;             // "error" attribute when not 0
  std::optional<std::string> phash;  // replaces the stanza's own phash; "" leaves it out
  int64_t t = 1700000000;
  static AckPlan silent() { return withKind(Kind::Silent); }
  static AckPlan drop() { return withKind(Kind::Drop); }
  static AckPlan withPhash(std::string phash) {
    AckPlan p;
    p.phash = std::move(phash);
    return p;
  }

 private:
  static AckPlan withKind(Kind k) {
    AckPlan p;
    p.kind = k;
    return p;
  }
};

std::string fakeParticipantHash(const std::vector<JID>& devices);

class FakeDirectory {
 public:
  explicit FakeDirectory(FakeWA& server);
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  // `user` without device: its devices as usync lists them.
  void setDevices(const JID& user, std::vector<DirectoryDevice> devices);
  void setLID(const JID& pn, const JID& lid);
  // Called for each message stanza, with how many came before it.
  void setAckPlan(std::function<AckPlan(const Node& message, int index)> plan);
  int usyncQueries() const;

 private:
  IqReply onStanza(const Node& n);
  Node usyncAnswer(const Node& iq);
  // A user asked for by number (<user><contact>+N</contact></user>): "in" when the directory
  // knows that number, "out" otherwise; nothing for a child that is no number.
  std::optional<Node> contactAnswer(const Node& user) const;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<DirectoryDevice>> devices_;  // by user text
  std::map<std::string, JID> lids_;
  std::function<AckPlan(const Node&, int)> plan_;
  int messages_ = 0;
  int usyncs_ = 0;
  int64_t serverID_ = 1000;
};

}  // namespace tandri::testing
