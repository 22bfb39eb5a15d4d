// The people and places the fakewa program serves: two contacts, each one device with a published
// bundle, a group of both, their pictures and the directory that finds them. Test-only; part of
// the fakewa program, not of the testing_fakewa library.
//
//   15550001234@s.whatsapp.net  LID 15550001234000@lid  "peer 15550001234: ..."
//   15550005678@s.whatsapp.net  LID 15550005678000@lid  "peer 15550005678: ..."
//   120363000000000001@g.us     "Loopback Club", both contacts as members (LID participants with
//                               their numbers), created by the first
//
// Lookups the loopback server answers from this: "w:g2" group metadata of the group; profile
// pictures of the first contact (a picture record, id "LOOP1", on the media host) and of the group
// (none: 404); the account's privacy settings (a new account's: everything "all", status
// "contacts"); usync contact queries ("+15550001234" and "+15550005678" are on WhatsApp, any other
// number is not listed) and device lists of both contacts (device 0, on their LID).
//
// A message to a contact's LID is decrypted by that contact; a message to the group is decrypted
// by each member's device from its own part and the group part; each text is printed on standard
// error ("peer <user>: got \"...\"", with " in 120363000000000001@g.us" for the group), and so
// is an edit, a reaction, a revoke or a shared contact or location ("got an edit of <id>: ...").
// A read receipt, whoever it goes to, is printed as "peer <user>: read <id>…". A message a
// contact cannot decrypt (a session of an earlier run) is answered with retry receipts, from the
// second on with its keys, as a device does.
//
// Handlers run on the server's I/O thread; the world outlives the server's handlers (the program
// leaves without destroying it).
#pragma once

#include "tandri/binary/node.hpp"
#include "tandri/types/jid.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tandri::testing {

class MediaHost;

inline constexpr const char* kLoopbackGroup = "120363000000000001@g.us";

// What a contact does with a decrypted message part (`user` is the contact's number): true when
// it was media and handled, false to have its text printed.
using MediaReceiver = std::function<bool(const std::string& user, pv::ByteView plaintext)>;

class LoopbackWorld {
 public:
  // Publishes the contacts' bundles and adds the handlers to `server`; `media` holds the
  // pictures.
  LoopbackWorld(FakeWA& server, MediaHost& media, MediaReceiver onMedia);
  ~LoopbackWorld();
  LoopbackWorld(const LoopbackWorld&) = delete;
  LoopbackWorld& operator=(const LoopbackWorld&) = delete;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tandri::testing
