// Readable forms of a Node: the XML-like text form for logs (Node::toString) and the JSON form.
//
// Text form: attributes sorted, secrets replaced by "[redacted]" (the "auth" and "ip_token"
// attributes of "media_conn"; the "token", "auth_token", "key" and "hbh_key" children of
// "relay"), printable byte contents as text, other byte contents in hex up to
// MaxBytesToPrintAsHex bytes and as "<!-- n bytes -->" beyond. The form is deterministic: callers
// compare nodes by it.
//
// JSON form: {"Tag": ..., "Attrs": {...} | null, "Content": null | [nodes] | "base64" | "text"}.
// Reading it back turns numbers into int64 and address texts on the phone-number, group,
// broadcast and channel servers into JIDs.
#pragma once

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "tandri/binary/node.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tandri {

// Process-wide rendering settings; set them, if at all, before nodes are rendered.
inline bool IndentXML = false;
inline int64_t MaxBytesToPrintAsHex = 128;

void writeNodeJSON(pv::json::Writer& w, const Node& node);
std::string nodeToJSON(const Node& node);
[[nodiscard]] pv::Result<Node> nodeFromJSON(std::string_view json);

}  // namespace tandri
