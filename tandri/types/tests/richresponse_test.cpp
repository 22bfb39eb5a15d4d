/*
 * Feeds small JSON responses to parseRichResponse and checks both the rendered text and the object
 * tree behind it. The helpers nest: single wraps a primitive in a single-layout view model, and
 * render wraps that in a one-section response and returns its text. Tests that need types or null
 * pointers parse a response themselves and cast the models. Malformed parts inside a view model
 * are expected to degrade to empty text or null entries, while a broken outer structure must fail
 * the parse.
 */
#include "tandri/types/richresponse/richresponse.hpp"

#include <gtest/gtest.h>

using namespace tandri::richresponse;

namespace {

// The text of the single view model of a response whose only section holds `viewModel`.
std::string render(const std::string& viewModel) {
  auto r = parseRichResponse(R"({"response_id":"r","sections":[{"view_model":)" + viewModel + "}]}");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // The marker text stands in for a missing model, so a case expecting "" cannot pass by accident
  // and a null Model is not dereferenced.
  if (!r || r->Sections.empty() || !r->Sections[0].Model) return "<no model>";
  return r->Sections[0].Model->toString();
}

std::string single(const std::string& primitive) {
  return render(R"({"__typename":"GenAISingleLayoutViewModel","primitive":)" + primitive + "}");
}

}  // namespace

TEST(RichResponse, PrimitiveTexts) {
  // Table cells join with " | " and rows with a newline, and a null row still takes its line,
  // hence "a\n\nc". Code blocks are joined with nothing between them, so "x\n" and "y" give
  // "x\ny". A formula inside item wins over the outer one unless it is missing. Keys match
  // regardless of case, as the "__TypeName" case shows.
  struct {
    std::string primitive, text;
  } cases[] = {
      {R"({"__typename":"GenAIBotProgressStatusPrimitive","title":"Working"})", "Working"},
      {R"({"__typename":"GenAIBotThinkingStatusPrimitive","title":"Hm"})", "Hm"},
      {R"({"__typename":"GenAITableUXPrimitive","rows":[{"cells":["a"]}]})", ""},  // the real name has no I
      {R"({"__typename":"GenATableUXPrimitive","rows":[{"cells":["a","b"]},{"cells":["c"]}]})", "a | b\nc"},
      {R"({"__typename":"GenATableUXPrimitive","rows":[{"cells":["a"]},null,{"cells":["c"]}]})", "a\n\nc"},
      {R"({"__typename":"GenAICodeUXPrimitive","code_blocks":[{"content":"x\n"},{"content":"y"}]})", "x\ny"},
      {R"({"__typename":"GenAILatexUXPrimitive","latex_expression":"a","item":{"latex_expression":"b"}})", "b"},
      {R"({"__typename":"GenAILatexUXPrimitive","latex_expression":"a","item":{}})", "a"},
      {R"({"__typename":"GenAIMarkdownTextUXPrimitive","text":"see {{link}}here{{/other}}!"})", "see here!"},
      {R"({"__typename":"FOATextPrimitive","text":"{{a b}}x{{/a}}"})", "{{a b}}x{{/a}}"},
      {R"({"__typename":"GenAIMetadataTextPrimitive","text":"{{a}}x{{/a}}"})", "{{a}}x{{/a}}"},
      {R"({"__typename":"GenAIImagePrimitive","full_image":{"url":"u"}})", ""},
      {R"({"__TypeName":"GenAITaskPrimitive","TITLE":"t"})", "t"},
      {R"({"__typename":"GenAISpacerPrimitive","spacing":"3"})", ""},
      {R"({"__typename":"SomethingNew","text":"x"})", ""},
  };
  // The primitive's JSON is printed on failure to tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(single(c.primitive), c.text) << c.primitive;
}

TEST(RichResponse, PlaceholderCleaning) {
  // A span may run across a line break, and text outside the spans is kept.
  EXPECT_EQ(cleanPlaceholders("{{a}}x\ny{{/b}} and {{c}}z{{/c}}"), "x\ny and z");
  EXPECT_EQ(cleanPlaceholders("{{open}} never closed"), "{{open}} never closed");
  // Nested spans: the first closing marker ends the outer match.
  EXPECT_EQ(cleanPlaceholders("{{o}}A{{i}}B{{/i}}C{{/o}}"), "A{{i}}BC{{/o}}");
}

TEST(RichResponse, ViewModelsAndSections) {
  auto r = parseRichResponse(R"({"sections":[
      {"view_model":{"__typename":"GenAIHScrollLayoutViewModel","primitives":[
          {"__typename":"GenAIMetadataTextPrimitive","text":"one"},
          {"__typename":"GenAISpacerPrimitive","spacing":"bad"},
          {"__typename":"GenAIMetadataTextPrimitive","text":"two"}]}},
      {"view_model":null},
      {},
      {"view_model":{"__typename":"Future"}}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Sections.size(), 4u);
  const auto& multi = *r->Sections[0].Model;
  EXPECT_EQ(multi.toString(), "one\n\ntwo");  // the malformed spacer is an empty container
  auto prims = multi.GetPrimitives();
  // The malformed primitive keeps its place as a null entry, so callers of GetPrimitives must
  // check each pointer.
  ASSERT_EQ(prims.size(), 3u);
  EXPECT_EQ(prims[1], nullptr);
  ASSERT_NE(dynamic_cast<const UnknownViewModel*>(r->Sections[1].Model.get()), nullptr);
  // A null view_model becomes an unknown model that keeps its JSON text, whereas a section without
  // the key has no model at all.
  EXPECT_EQ(dynamic_cast<const UnknownViewModel*>(r->Sections[1].Model.get())->Raw, "null");
  EXPECT_TRUE(r->Sections[1].Model->GetPrimitives().empty());
  EXPECT_EQ(r->Sections[2].Model, nullptr);
  EXPECT_NE(dynamic_cast<const UnknownViewModel*>(r->Sections[3].Model.get()), nullptr);

  // A section that is not an object, a sections value that is not an array, and cut-off JSON each
  // fail the whole parse.
  EXPECT_FALSE(parseRichResponse(R"({"sections":[1]})").has_value());
  EXPECT_FALSE(parseRichResponse(R"({"sections":{}})").has_value());
  EXPECT_FALSE(parseRichResponse("[").has_value());
}

TEST(RichResponse, TextEntities) {
  auto md = [](const std::string& entity) {
    return R"({"__typename":"GenAIMarkdownTextUXPrimitive","text":"t","inline_entities":[)" + entity + "]}";
  };
  EXPECT_EQ(single(md(R"({"key":"k","metadata":null})")), "t");
  EXPECT_EQ(single(md(R"({"key":"k"})")), "t");
  // Absent or null metadata is fine, but a number where the link's url text belongs makes the
  // whole primitive render empty, losing its text "t".
  EXPECT_EQ(single(md(R"({"key":"k","metadata":{"__typename":"GenAIInlineLinkItem","url":5}})")), "");

  auto r = parseRichResponse(R"({"sections":[{"view_model":{"__typename":"GenAISingleLayoutViewModel","primitive":)" +
                             md(R"({"key":"k","metadata":{"__typename":"GenAIInlineLinkItem","url":"https://x","display_name":"X"}})") +
                             "}}]}");
  ASSERT_TRUE(r.has_value());
  // The cast yields a shared_ptr of its own, so prim stays valid after the list it was taken from
  // is gone.
  auto prim = std::dynamic_pointer_cast<const GenAIMarkdownTextUXPrimitive>(r->Sections[0].Model->GetPrimitives()[0]);
  ASSERT_NE(prim, nullptr);
  ASSERT_EQ(prim->InlineEntities.size(), 1u);
  auto link = std::dynamic_pointer_cast<const GenAIInlineLinkItem>(prim->InlineEntities[0].Metadata);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->URL, "https://x");
  EXPECT_EQ(link->DisplayName, "X");
}

TEST(RichResponse, HostileJSONFailsCleanly) {
  EXPECT_FALSE(parseRichResponse("1e999999").has_value());  // a number out of range is an error
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_FALSE(parseRichResponse("{\"sections\":[{\"view_model\":{\"s\":\"\xff\"}}]}").has_value());  // not UTF-8
}
