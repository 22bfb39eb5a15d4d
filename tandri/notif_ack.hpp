// The acknowledgement of a notification or call stanza, as the receiving road answers stanzas:
// "ack" with "class" = the stanza's tag, "id", "to" = its "from", and its "participant",
// "recipient" and "type" when present and not empty; no content.
//
// deferredAck prepares it. Without SynchronousAck it is sent at once from a task of its own
// (before anything is dispatched) and the completion does nothing; with SynchronousAck nothing
// goes out until the completion runs, and then only when the context has not ended and the
// handling did not fail, so the server delivers the stanza again.
#pragma once

#include "tandri/client.hpp"

#include <functional>

namespace tandri {

Node buildNotifAck(const Node& stanza);

// The completion takes "a handler failed".
std::function<void(bool)> deferredAck(Client& cli, const Context& ctx, const NodeRef& stanza);

}  // namespace tandri
