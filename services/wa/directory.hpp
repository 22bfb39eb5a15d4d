// What received-event handling needs from outside the service: the device store's lookups
// (`Directory`) and the group cache (`GroupLookup`), each behind a small interface so that the
// handlers are tested with tables instead of a device and a server.
//
// `DeviceDirectory` is the service's Directory: the stores of the protocol client that ClientLink
// holds, and the own addresses from ClientLink's copy of the identity (the device record itself
// is changed by the client's tasks and is not read here).
#pragma once

#include "common/error.hpp"
#include "tandri/types/group.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/user.hpp"
#include "tandri/util/context.hpp"

#include <memory>
#include <string>

namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace tandri::events {
struct Message;
struct GroupInfo;
}  // namespace tandri::events

namespace pv::wa {

class ClientLink;

// The own account's addresses without device; either is the empty JID when the device lacks it.
struct selfIDs {
  tandri::JID pn, lid;
  // The address names the own account: a non-empty user on "lid" equal to lid's, or on the
  // phone-number user server equal to pn's. Agents and devices do not matter.
  bool is(const tandri::JID& j) const;
};

class Directory {
 public:
  virtual ~Directory() = default;
  virtual selfIDs self() = 0;
  virtual pv::Result<tandri::JID> GetPNForLID(const tandri::Context& ctx, const tandri::JID& lid) = 0;
  virtual pv::Result<tandri::JID> GetLIDForPN(const tandri::Context& ctx, const tandri::JID& pn) = 0;
  virtual pv::Result<tandri::ContactInfo> GetContact(const tandri::Context& ctx, const tandri::JID& user) = 0;
  virtual pv::Status PutPushName(const tandri::Context& ctx, const tandri::JID& user, const std::string& name) = 0;
  // Whether the message-secret store holds a secret for the message (chat, sender, id).
  virtual pv::Result<bool> HasMessageSecret(const tandri::Context& ctx, const tandri::JID& chat,
                                            const tandri::JID& sender, const std::string& id) = 0;
  // The Message event of a stored-form message, as the protocol client makes it.
  virtual pv::Result<std::shared_ptr<tandri::events::Message>> ParseWebMessage(
      const tandri::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& msg) = 0;
};

// The group cache, as far as event handling uses it. `get` answers null for "no information".
class GroupLookup {
 public:
  virtual ~GroupLookup() = default;
  virtual pv::Result<std::shared_ptr<const tandri::GroupInfo>> get(const tandri::Context& ctx, const tandri::JID& group,
                                                                   bool allowFetch, bool automatic) = 0;
  // Whether `get` that may fetch would ask the server (or wait for another caller's fetch)
  // rather than answer from memory at once.
  virtual bool wouldWait(const tandri::JID& group, bool automatic) = 0;
  virtual void remember(const tandri::Context& ctx, std::shared_ptr<const tandri::GroupInfo> info) = 0;
  virtual void markStale(const tandri::JID& group) = 0;
  virtual void apply(const tandri::events::GroupInfo& change, const selfIDs& self) = 0;
};

class DeviceDirectory final : public Directory {
 public:
  explicit DeviceDirectory(ClientLink& link) : link_(link) {}
  selfIDs self() override;
  pv::Result<tandri::JID> GetPNForLID(const tandri::Context& ctx, const tandri::JID& lid) override;
  pv::Result<tandri::JID> GetLIDForPN(const tandri::Context& ctx, const tandri::JID& pn) override;
  pv::Result<tandri::ContactInfo> GetContact(const tandri::Context& ctx, const tandri::JID& user) override;
  pv::Status PutPushName(const tandri::Context& ctx, const tandri::JID& user, const std::string& name) override;
  pv::Result<bool> HasMessageSecret(const tandri::Context& ctx, const tandri::JID& chat, const tandri::JID& sender,
                                    const std::string& id) override;
  pv::Result<std::shared_ptr<tandri::events::Message>> ParseWebMessage(
      const tandri::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& msg) override;

 private:
  ClientLink& link_;
};

}  // namespace pv::wa
