// The text of an AI bot's rich response: the unified response's primitives when they say
// something, else the legacy sub-messages, joined by blank lines.
#include "services/wa/convert.hpp"

#include "services/wa/textcut.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/types/richresponse/richresponse.hpp"

namespace pv::wa {

namespace rr = tandri::richresponse;

namespace {

// Stepping over the inserted text keeps a replacement that contains `from` from being replaced
// again without end: "a" to "aa" in "ba" replaces at 1, goes on at 3 and stops with "baa". An
// empty `from` would match at every position, hence the early return.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Each entity replaces its "{{key}}" mark: key "L1" with name "Docs" and URL "u" turns "see
// {{L1}}" into "see Docs (u)". Trimming covers an empty name, which gives "(u)". Entities with
// null or other metadata are skipped, so their marks are still in the text that
// `cleanPlaceholders` receives.
std::string markdownText(const rr::GenAIMarkdownTextUXPrimitive& p) {
  std::string text = p.Text;
  for (const auto& e : p.InlineEntities) {
    std::string with;
    if (const auto* link = dynamic_cast<const rr::GenAIInlineLinkItem*>(e.Metadata.get())) {
      with = trimSpace(link->DisplayName + " (" + link->URL + ")");
    } else if (const auto* deep = dynamic_cast<const rr::GenAIDeepLinkItem*>(e.Metadata.get())) {
      with = deep->Text;
    } else {
      continue;
    }
    replaceAll(text, "{{" + e.Key + "}}", with);
  }
  return rr::cleanPlaceholders(text);
}

// The separator depends on `out` being non-empty, which works because `richText` passes no blank
// parts: "a" and "b" give "a", a blank line, "b".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

}  // namespace

// The first matching cast decides. A primitive of a type not listed here yields an empty text,
// which `richText` then leaves out.
std::string primitiveText(const rr::Primitive& p) {
  if (const auto* md = dynamic_cast<const rr::GenAIMarkdownTextUXPrimitive*>(&p)) return markdownText(*md);
  if (const auto* t = dynamic_cast<const rr::FOATextPrimitive*>(&p)) return t->toString();
  if (const auto* t = dynamic_cast<const rr::GenATableUXPrimitive*>(&p)) return t->toString();
  if (const auto* t = dynamic_cast<const rr::GenAIMetadataTextPrimitive*>(&p)) return t->Text;
  if (const auto* t = dynamic_cast<const rr::GenAICodeUXPrimitive*>(&p)) return t->toString();
  if (const auto* t = dynamic_cast<const rr::GenAILatexUXPrimitive*>(&p)) return t->toString();
  return {};
}

std::string richText(const WAWebProtobufsE2E::AIRichResponseMessage& rich) {
  std::vector<std::string> parts;
  const std::string& data = rich.unifiedresponse().data();
  if (!data.empty()) {
    if (auto parsed = rr::parseRichResponse(data)) {
      for (const auto& section : parsed->Sections) {
        if (!section.Model) continue;
        for (const auto& prim : section.Model->GetPrimitives()) {
          if (!prim) continue;
          if (std::string t = trimSpace(primitiveText(*prim)); !t.empty()) parts.push_back(std::move(t));
        }
      }
    }
  }
  // Reached with no parts when the data is empty, does not parse or holds only blank primitives. A
  // single non-blank primitive is enough to leave out all sub-messages, so the two sources are
  // never mixed.
  if (parts.empty()) {
    for (const auto& sub : rich.submessages())
      if (std::string t = trimSpace(sub.messagetext()); !t.empty()) parts.push_back(std::move(t));
  }
  return join(parts);
}

}  // namespace pv::wa
