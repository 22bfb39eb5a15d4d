// Addresses and names in message records: a person's other-form address ("alt": the LID of a
// phone-number address and the reverse), the best stored name, and whether an address is the own
// account, filled into `Msg` records before they are queued.
//
// Sources, in order: what the message says, the device's LID and contact stores, and the group
// cache's participant list (for group members known only by LID). Every lookup failure is silent
// and leaves the value empty; a group lookup waits at most `groupWait` on the given clock, and
// only with the fetch flag may it ask the server. Inside a receive batch (tandri/recv_batch.hpp) a
// lookup that would ask or wait defers the message instead: the caller checks
// tandri::ReceiveStanzaDeferred() and gives the message up for now. Written addresses carry no
// device part.
#pragma once

#include "services/wa/directory.hpp"
#include "services/wa/msg.hpp"
#include "tandri/util/clock.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace pv::wa {

inline constexpr tandri::Duration groupWait = std::chrono::seconds(5);

class Names {
 public:
  // `groups` may be null: no group information.
  Names(Directory& dir, GroupLookup* groups, tandri::Clock& clock = tandri::Clock::real(),
        tandri::Duration wait = groupWait)
      : dir_(dir), groups_(groups), clock_(clock), wait_(wait) {}

  struct Person {
    std::string alt, name;
    bool me = false;
  };

  std::string alt(const tandri::Context& ctx, const tandri::JID& j);
  std::string altString(const tandri::Context& ctx, std::string_view address);
  std::string name(const tandri::Context& ctx, const tandri::JID& j);
  Person person(const tandri::Context& ctx, const std::string& address, std::string alt, std::string name);
  Person fromGroup(const tandri::Context& ctx, const std::string& chat, const std::string& address, Person known,
                   bool fetch);

  // `live`: group information may be fetched from the server.
  void fillAlts(const tandri::Context& ctx, Msg& m, bool live);
  void fillMentions(const tandri::Context& ctx, Msg& m, bool live);
  // History reactions: a reaction by the own account (under either address) becomes an own one.
  void fillReactions(const tandri::Context& ctx, Msg& m);

  Directory& directory() { return dir_; }

 private:
  Person complete(const tandri::Context& ctx, const Msg& m, const std::string& address, Person known, bool live);

  Directory& dir_;
  GroupLookup* groups_;
  tandri::Clock& clock_;
  tandri::Duration wait_;
};

}  // namespace pv::wa
