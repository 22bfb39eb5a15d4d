/*
 * Turns the JSON text of a rich response into the model and renders that model as plain text.
 * parseRichResponse walks the sections, and typed() uses "__typename" to pick a factory from one
 * of three tables: view models, primitives or text entity metadata. The factory fills a new record
 * through the small read helpers. Errors climb as pv::Status until a container step drops them:
 * the section step for view models, readPrimitiveContainer for primitives. The tables are
 * function-local statics, built on first use and only read afterwards.
 */
#include "tandri/types/richresponse/richresponse.hpp"

#include "tandri/types/json_compat.hpp"

#include <re2/re2.h>

#include <functional>
#include <map>

namespace tandri::richresponse {
namespace {

using jsoncompat::json;
using jsoncompat::member;
using jsoncompat::readBool;
using jsoncompat::readInt;
using jsoncompat::readText;
using jsoncompat::typeError;

// Like member(), but a JSON null is returned as present (raw members keep the text null).
const json* rawMember(const json& obj, std::string_view name) {
  // Scalars, arrays and null have no members. This check lets callers pass a null section without
  // testing for it first.
  if (!obj.is_object()) return nullptr;
  // An exact spelling wins over other spellings of the same name, wherever they stand in the
  // object.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  const json* found = nullptr;
  const std::string want = jsoncompat::lower(name);
  // There is no break, so among several keys that differ only in case the last one in iteration
  // order is returned.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (jsoncompat::lower(it.key()) == want) found = &it.value();
  return found;
}

// A record decodes from an object or null (null leaves it at zero); anything else fails.
pv::Status expectObject(const json& j, std::string_view what) {
  // Null has to pass here, because list elements such as sections reach this check without being
  // filtered for null first.
  if (!j.is_object() && !j.is_null()) return pv::fail(typeError(j, what));
  return {};
}

// Reads an array field element by element with readOne. An absent field leaves out as it was,
// while an empty array empties it. The first failing element ends the read with its error; out
// then still holds the elements read so far, so callers give up the whole record.
template <class T, class ReadOne>
pv::Status readList(const json* v, std::string_view field, std::vector<T>& out, ReadOne readOne) {
  if (!v) return {};
  if (!v->is_array()) return pv::fail(typeError(*v, field));
  out.clear();
  for (const json& e : *v) {
    // The element is created first and filled in place. A reader that returns without writing
    // therefore leaves a default element, which keeps positions in step with the JSON array.
    out.emplace_back();
    if (auto st = readOne(e, out.back()); !st) return st;
  }
  return {};
}

// Reads text into a TextKind. The text goes through a local string, so out changes only after the
// read has succeeded.
template <class Kind>
pv::Status readKind(const json* v, std::string_view field, Kind& out) {
  std::string s;
  if (auto st = readText(v, field, s); !st) return st;
  out = Kind(std::move(s));
  return {};
}

// Reads an image or media object. An absent field leaves out alone, which is a null pointer in a
// new record. The item is filled while still private to this function and is published as pointer
// to const only when every field was read, so a failure never exposes a half-filled item.
pv::Status readMedia(const json* v, std::string_view field, std::shared_ptr<const MediaItem>& out) {
  if (!v) return {};
  if (!v->is_object()) return pv::fail(typeError(*v, field));
  auto m = std::make_shared<MediaItem>();
  if (auto st = readText(member(*v, "url"), "url", m->URL); !st) return st;
  if (auto st = readText(member(*v, "url_fallback"), "url_fallback", m->URLFallback); !st) return st;
  if (auto st = readInt(member(*v, "width"), "width", m->Width); !st) return st;
  if (auto st = readInt(member(*v, "height"), "height", m->Height); !st) return st;
  if (auto st = readText(member(*v, "mime_type"), "mime_type", m->MimeType); !st) return st;
  out = std::move(m);
  return {};
}

// Typed decoding: the type name picks a record from `table`; an unknown name keeps the raw text.
template <class Base, class Unknown>
using Factory = std::function<pv::Result<std::shared_ptr<const Base>>(const json&)>;

// Decodes one polymorphic object. Failure means that j is neither an object nor null, that
// "__typename" is unreadable, or that the chosen factory failed. An unknown name is a success and
// yields a non-null Unknown record, so callers can tell it from a decoding error.
template <class Base, class Unknown>
pv::Result<std::shared_ptr<const Base>> typed(const json& j, const std::map<std::string, Factory<Base, Unknown>, std::less<>>& table) {
  if (auto st = expectObject(j, "__typename"); !st) return pv::fail(st.error());
  std::string typeName;
  if (auto st = readText(member(j, "__typename"), "__typename", typeName); !st) return pv::fail(st.error());
  // The lookup is exact, so a name that differs only in case ends up in the Unknown branch below.
  if (auto it = table.find(typeName); it != table.end()) return it->second(j);
  auto raw = std::make_shared<Unknown>();
  // The whole object is kept, not just the name, so its content is still there for a caller who
  // knows the type.
  raw->Raw = jsoncompat::dumpText(j);
  return std::shared_ptr<const Base>(std::move(raw));
}

// Wraps a fill function as a factory that allocates a T, fills it and returns it as its const
// base. Factory does not use its second parameter, so Factory<Base, void> is the same type as the
// Factory<Base, Unknown> stored in the tables. T cannot be deduced and must be named by the
// caller.
template <class T, class Base, class Fill>
Factory<Base, void> make(Fill fill) {
  return [fill](const json& j) -> pv::Result<std::shared_ptr<const Base>> {
    auto r = std::make_shared<T>();
    // On failure the partly filled record is freed with r, and only the error leaves.
    if (auto st = fill(j, *r); !st) return pv::fail(st.error());
    return std::shared_ptr<const Base>(std::move(r));
  };
}

// --- text entities -------------------------------------------------------------------------

using MetaFactory = Factory<TextEntityMetadata, UnknownTextEntityMetadata>;

// To add a metadata type, add its struct and an entry here. The key must equal the "__typename"
// text exactly. Each entry reads the type name again because typed() keeps its own copy only for
// the lookup.
const std::map<std::string, MetaFactory, std::less<>>& textEntityMetadataTypes() {
  static const std::map<std::string, MetaFactory, std::less<>> t = {
      {"GenAISearchCitationItem", make<GenAISearchCitationItem, TextEntityMetadata>([](const json& j, GenAISearchCitationItem& r) {
         return readText(member(j, "__typename"), "__typename", r.TypeName);
       })},
      {"GenAIInlineLinkItem", make<GenAIInlineLinkItem, TextEntityMetadata>([](const json& j, GenAIInlineLinkItem& r) -> pv::Status {
         if (auto st = readText(member(j, "__typename"), "__typename", r.TypeName); !st) return st;
         if (auto st = readText(member(j, "url"), "url", r.URL); !st) return st;
         return readText(member(j, "display_name"), "display_name", r.DisplayName);
       })},
      {"GenAIDeepLinkItem", make<GenAIDeepLinkItem, TextEntityMetadata>([](const json& j, GenAIDeepLinkItem& r) -> pv::Status {
         if (auto st = readText(member(j, "__typename"), "__typename", r.TypeName); !st) return st;
         if (auto st = readText(member(j, "deeplink_url"), "deeplink_url", r.DeepLinkURL); !st) return st;
         return readText(member(j, "text"), "text", r.Text);
       })},
      {"GenAILatexItem", make<GenAILatexItem, TextEntityMetadata>([](const json& j, GenAILatexItem& r) -> pv::Status {
         if (auto st = readText(member(j, "__typename"), "__typename", r.TypeName); !st) return st;
         return readText(member(j, "latex_expression"), "latex_expression", r.LatexExpression);
       })},
  };
  return t;
}

// Reads one inline entity. An error here fails the enclosing markdown primitive, and through it a
// table that holds that markdown as a cell; it goes no further than readPrimitiveContainer.
pv::Status readTextEntity(const json& j, TextEntity& out) {
  if (auto st = expectObject(j, "TextEntity"); !st) return st;
  if (auto st = readText(member(j, "key"), "key", out.Key); !st) return st;
  out.Metadata.reset();
  const json* meta = rawMember(j, "metadata");
  // Absent and null metadata both leave the pointer null. Without the null test, typed() would
  // accept the null and produce an UnknownTextEntityMetadata.
  if (!meta || meta->is_null()) return {};
  auto m = typed<TextEntityMetadata, UnknownTextEntityMetadata>(*meta, textEntityMetadataTypes());
  if (!m) return pv::fail(m.error());
  out.Metadata = std::move(*m);
  return {};
}

// --- primitives ----------------------------------------------------------------------------

pv::Status readMarkdown(const json& j, GenAIMarkdownTextUXPrimitive& r) {
  if (auto st = expectObject(j, "GenAIMarkdownTextUXPrimitive"); !st) return st;
  if (auto st = readText(member(j, "__typename"), "__typename", r.TypeName); !st) return st;
  if (auto st = readText(member(j, "text"), "text", r.Text); !st) return st;
  return readList(member(j, "inline_entities"), "inline_entities", r.InlineEntities, readTextEntity);
}

// Shared first step of most primitive and view model factories. Records without a TypeName field,
// such as the table and the two plain text primitives, skip it.
pv::Status readTypeNameOnly(const json& j, std::string& typeName) {
  return readText(member(j, "__typename"), "__typename", typeName);
}

using PrimFactory = Factory<Primitive, UnknownPrimitive>;

// Table of the primitive types. A fill function that returns an error leaves that one primitive's
// container empty, so a strict check here costs a single primitive and not the response.
const std::map<std::string, PrimFactory, std::less<>>& primitiveTypes() {
  // One factory serves two type names below. TypeName in the record is what tells the two apart
  // afterwards.
  auto thinking = make<GenAIBotThinkingStatusPrimitive, Primitive>([](const json& j, GenAIBotThinkingStatusPrimitive& r) -> pv::Status {
    if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
    if (auto st = readText(member(j, "title"), "title", r.Title); !st) return st;
    return readBool(member(j, "is_in_progress"), "is_in_progress", r.IsInProgress);
  });
  static const std::map<std::string, PrimFactory, std::less<>> t = {
      {"GenAICodeUXPrimitive", make<GenAICodeUXPrimitive, Primitive>([](const json& j, GenAICodeUXPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         if (auto st = readText(member(j, "language"), "language", r.Language); !st) return st;
         // Each code block must be an object or null; one bad block fails the whole code
         // primitive.
         return readList(member(j, "code_blocks"), "code_blocks", r.CodeBlocks, [](const json& b, CodeBlock& c) -> pv::Status {
           if (auto st = expectObject(b, "code_blocks"); !st) return st;
           if (auto st = readText(member(b, "content"), "content", c.Content); !st) return st;
           return readKind(member(b, "type"), "type", c.Type);
         });
       })},
      {"GenAIMarkdownTextUXPrimitive", make<GenAIMarkdownTextUXPrimitive, Primitive>(readMarkdown)},
      {"GenATableUXPrimitive", make<GenATableUXPrimitive, Primitive>([](const json& j, GenATableUXPrimitive& r) {
         return readList(member(j, "rows"), "rows", r.Rows, [](const json& row, std::optional<TableRow>& out) -> pv::Status {
           // A null row stays an empty optional instead of being skipped, so row indexes match the
           // JSON.
           if (row.is_null()) return {};
           if (auto st = expectObject(row, "rows"); !st) return st;
           TableRow tr;
           // Null cells are passed on as absent, so a null among the cells is not reported as a
           // wrong type and still takes up its column.
           if (auto st = readList(member(row, "cells"), "cells", tr.Cells,
                                  [](const json& c, std::string& s) { return readText(c.is_null() ? nullptr : &c, "cells", s); });
               !st)
             return st;
           if (auto st = readList(member(row, "markdown_cells"), "markdown_cells", tr.MarkdownCells, readMarkdown); !st) return st;
           if (auto st = readBool(member(row, "is_header"), "is_header", tr.IsHeader); !st) return st;
           // The row is built in a local and stored last, so an engaged optional holds a
           // completely read row.
           out = std::move(tr);
           return {};
         });
       })},
      {"GenAILatexUXPrimitive", make<GenAILatexUXPrimitive, Primitive>([](const json& j, GenAILatexUXPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         if (auto st = readText(member(j, "latex_expression"), "latex_expression", r.LatexExpression); !st) return st;
         // The same key can appear at the top level and inside "item". Both are kept, and
         // toString() prefers the inner one when it is not empty.
         if (const json* item = member(j, "item")) {
           if (!item->is_object()) return pv::fail(typeError(*item, "item"));
           return readText(member(*item, "latex_expression"), "latex_expression", r.Item.LatexExpression);
         }
         return {};
       })},
      {"FOATextPrimitive", make<FOATextPrimitive, Primitive>([](const json& j, FOATextPrimitive& r) {
         return readText(member(j, "text"), "text", r.Text);
       })},
      {"GenAIMetadataTextPrimitive", make<GenAIMetadataTextPrimitive, Primitive>([](const json& j, GenAIMetadataTextPrimitive& r) {
         return readText(member(j, "text"), "text", r.Text);
       })},
      {"GenAIBotThinkingStatusPrimitive", thinking},
      {"GenAIBotProgressStatusPrimitive", thinking},
      {"GenAIProductItemCardPrimitive", make<GenAIProductItemCardPrimitive, Primitive>([](const json& j, GenAIProductItemCardPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         return readText(member(j, "title"), "title", r.Title);
       })},
      {"GenAITaskPrimitive", make<GenAITaskPrimitive, Primitive>([](const json& j, GenAITaskPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         if (auto st = readText(member(j, "task_id"), "task_id", r.TaskID); !st) return st;
         if (auto st = readText(member(j, "title"), "title", r.Title); !st) return st;
         if (auto st = readText(member(j, "subtitle"), "subtitle", r.Subtitle); !st) return st;
         return readText(member(j, "status"), "status", r.Status);
       })},
      {"GenAIImagePrimitive", make<GenAIImagePrimitive, Primitive>([](const json& j, GenAIImagePrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         if (auto st = readMedia(member(j, "full_image"), "full_image", r.FullImage); !st) return st;
         return readMedia(member(j, "preview_image"), "preview_image", r.PreviewImage);
       })},
      {"GenAIReelPrimitive", make<GenAIReelPrimitive, Primitive>([](const json& j, GenAIReelPrimitive& r) {
         return readTypeNameOnly(j, r.TypeName);
       })},
      {"GenAIPostPrimitive", make<GenAIPostPrimitive, Primitive>([](const json& j, GenAIPostPrimitive& r) {
         return readTypeNameOnly(j, r.TypeName);
       })},
      {"GenAIImaginePrimitive", make<GenAIImaginePrimitive, Primitive>([](const json& j, GenAIImaginePrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         if (auto st = readKind(member(j, "imagine_type"), "imagine_type", r.ImagineType); !st) return st;
         if (auto st = readMedia(member(j, "media"), "media", r.Media); !st) return st;
         if (const json* s = member(j, "status")) {
           // A null status was already treated as absent by member(), so what fails here is a
           // present value of another type.
           if (!s->is_object()) return pv::fail(typeError(*s, "status"));
           if (auto st = readKind(member(*s, "status"), "status", r.Status.Status); !st) return st;
           return readText(member(*s, "update_text"), "update_text", r.Status.UpdateText);
         }
         return {};
       })},
      {"GenAISearchResultPrimitive", make<GenAISearchResultPrimitive, Primitive>([](const json&, GenAISearchResultPrimitive&) {
         return pv::Status{};
       })},
      {"FOABloksPrimitive", make<FOABloksPrimitive, Primitive>([](const json& j, FOABloksPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         if (auto st = readText(member(j, "type"), "type", r.Type); !st) return st;
         if (auto st = readText(member(j, "data"), "data", r.Data); !st) return st;
         return readText(member(j, "uuid"), "uuid", r.UUID);
       })},
      {"GenAIDividerPrimitive", make<GenAIDividerPrimitive, Primitive>([](const json& j, GenAIDividerPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         return readKind(member(j, "type"), "type", r.Type);
       })},
      {"GenAISpacerPrimitive", make<GenAISpacerPrimitive, Primitive>([](const json& j, GenAISpacerPrimitive& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         return readInt(member(j, "spacing"), "spacing", r.Spacing);
       })},
  };
  return t;
}

// A primitive that cannot be decoded leaves its container empty; it never fails its view model.
pv::Status readPrimitiveContainer(const json& j, PrimitiveContainer& out) {
  auto p = typed<Primitive, UnknownPrimitive>(j, primitiveTypes());
  out.Value = p ? std::move(*p) : nullptr;
  return {};
}

// --- view models ---------------------------------------------------------------------------

using ViewFactory = Factory<ViewModel, UnknownViewModel>;

// Table of the layouts. The type names that hold a list of primitives share one factory and one
// record type, so code that cares about grid, scroll or stack has to look at TypeName.
const std::map<std::string, ViewFactory, std::less<>>& viewModelTypes() {
  auto multi = make<MultiLayoutViewModel, ViewModel>([](const json& j, MultiLayoutViewModel& r) -> pv::Status {
    if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
    return readList(member(j, "primitives"), "primitives", r.Primitives, readPrimitiveContainer);
  });
  static const std::map<std::string, ViewFactory, std::less<>> t = {
      {"GenAISingleLayoutViewModel", make<GenAISingleLayoutViewModel, ViewModel>([](const json& j, GenAISingleLayoutViewModel& r) -> pv::Status {
         if (auto st = readTypeNameOnly(j, r.TypeName); !st) return st;
         // A null "primitive" counts as absent here and leaves Value null, unlike a null inside a
         // "primitives" list, which becomes an UnknownPrimitive.
         if (const json* p = member(j, "primitive")) return readPrimitiveContainer(*p, r.Primitive);
         return {};
       })},
      {"GenAIGridLayoutViewModel", multi},
      {"GenAIHScrollLayoutViewModel", multi},
      {"GenAIVStackLayoutViewModel", multi},
  };
  return t;
}

// Containers may hold null, so the toString() methods of the view models go through this helper
// instead of calling the primitive directly.
std::string text(const PrimitivePtr& p) { return p ? p->toString() : std::string(); }

}  // namespace

// The closing name need not equal the opening one, and the text between may span lines: "a
// {{x}}b{{/y}} c" becomes "a b c". Replaced text is not scanned again, so nested spans lose only
// one pair: "{{a}}{{b}}x{{/b}}{{/a}}" becomes "{{b}}x{{/a}}".
std::string cleanPlaceholders(std::string_view in) {
  static const RE2 placeholder(R"(\{\{([^\s}]+)}}([\s\S]*?)\{\{/[^\s}]+}})");
  std::string s(in);
  // GlobalReplace edits its string in place, hence the copy of the input. Group 2 is the text
  // between the markers.
  RE2::GlobalReplace(&s, placeholder, R"(\2)");
  return s;
}

std::string GenAISingleLayoutViewModel::toString() const { return text(Primitive.Value); }

// Null entries are kept, so the result has the same length and order as Primitives and callers
// must test each pointer.
std::vector<PrimitivePtr> MultiLayoutViewModel::GetPrimitives() const {
  std::vector<PrimitivePtr> out;
  out.reserve(Primitives.size());
  for (const auto& c : Primitives) out.push_back(c.Value);
  return out;
}

std::string MultiLayoutViewModel::toString() const {
  std::string out;
  for (size_t i = 0; i < Primitives.size(); ++i) {
    // The separator depends on the index and not on the text, so an empty or undecoded primitive
    // leaves a blank line: "a", null, "b" gives "a\n\nb".
    if (i) out += '\n';
    out += text(Primitives[i].Value);
  }
  return out;
}

// Blocks are joined without a separator, since they are pieces of one listing: "int " and "x;"
// give "int x;".
std::string GenAICodeUXPrimitive::toString() const {
  std::string out;
  for (const auto& b : CodeBlocks) out += b.Content;
  return out;
}

// Uses the plain Cells only; MarkdownCells and IsHeader do not show. Empty cells keep their
// separators, so "a", "", "b" gives "a |  | b".
std::string TableRow::toString() const {
  std::string out;
  for (size_t i = 0; i < Cells.size(); ++i) {
    if (i) out += " | ";
    out += Cells[i];
  }
  return out;
}

std::string GenATableUXPrimitive::toString() const {
  std::string out;
  for (size_t i = 0; i < Rows.size(); ++i) {
    if (i) out += '\n';
    // A null row adds no text but keeps its line break, so later rows stay on their own line
    // number.
    if (Rows[i]) out += Rows[i]->toString();
  }
  return out;
}

// Fails on text that is not JSON, a top level that is neither object nor null, an unreadable
// "response_id", or "sections" that is not a list of objects or nulls. What goes wrong inside a
// view model stays inside its container.
pv::Result<RichResponse> parseRichResponse(std::string_view text) {
  auto j = jsoncompat::parse(text);
  if (!j) return pv::fail(j.error());
  if (auto st = expectObject(*j, "RichResponse"); !st) return pv::fail(st.error());
  RichResponse out;
  if (auto st = readText(member(*j, "response_id"), "response_id", out.ResponseID); !st) return pv::fail(st.error());
  auto section = [](const json& s, ViewModelContainer& c) -> pv::Status {
    if (auto st = expectObject(s, "sections"); !st) return st;
    // rawMember keeps a null "view_model" apart from a missing one: null becomes an
    // UnknownViewModel, missing leaves Model null.
    const json* vm = rawMember(s, "view_model");
    if (!vm) return {};  // no model: an empty container
    auto m = typed<ViewModel, UnknownViewModel>(*vm, viewModelTypes());
    // The error in m is dropped on purpose of the container rule: Model stays null and the
    // following sections are still read.
    if (m) c.Model = std::move(*m);
    return {};
  };
  if (auto st = readList(member(*j, "sections"), "sections", out.Sections, section); !st) return pv::fail(st.error());
  return out;
}

}  // namespace tandri::richresponse
