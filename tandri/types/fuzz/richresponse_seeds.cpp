// Seed writer of the rich-response fuzz target: `richresponse_fuzz_seeds <dir>` writes one
// response per file: the cases of the decoder's tests (every primitive type in a single layout,
// text entities of each metadata type, the multi-primitive layouts with null, unknown and
// malformed members), one response that holds every type at once, and hostile ones (deep nesting,
// a number out of range, bad UTF-8).
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

namespace {

// Joins text without escaping or checking, so the argument must already be a comma-separated list
// of section objects; malformed seeds rely on that.
std::string response(const std::string& viewModels) {
  return R"({"response_id":"r","sections":[)" + viewModels + "]}";
}
std::string section(const std::string& viewModel) {
  return R"({"view_model":)" + viewModel + "}";
}
// The layout for exactly one primitive, held in "primitive"; the other layouts below take a list
// in "primitives".
std::string single(const std::string& primitive) {
  return section(R"({"__typename":"GenAISingleLayoutViewModel","primitive":)" + primitive + "}");
}
// The text marks "here" with the key k, and the entities passed in use the same key, so text and
// metadata can be matched up.
std::string markdown(const std::string& entity) {
  return R"({"__typename":"GenAIMarkdownTextUXPrimitive","text":"see {{k}}here{{/k}}","inline_entities":[)" + entity +
         "]}";
}

}  // namespace

int main(int argc, char** argv) {
  // Besides one entry per type, the list varies the input on purpose: a null table row, closing
  // tags that do not match the opening ones, member names in other letter case, spacing as text
  // and as a number, an unknown type, and a link whose url is a number. Adjacent raw literals
  // without a comma between them form one entry.
  const std::vector<std::string> primitives = {
      R"({"__typename":"GenAIBotProgressStatusPrimitive","title":"Working","is_in_progress":true})",
      R"({"__typename":"GenAIBotThinkingStatusPrimitive","title":"Hm"})",
      R"({"__typename":"GenATableUXPrimitive","rows":[{"cells":["a","b"],"is_header":true},null,{"cells":["c"],)"
      R"("markdown_cells":[{"__typename":"GenAIMarkdownTextUXPrimitive","text":"**c**"}]}]})",
      R"({"__typename":"GenAITableUXPrimitive","rows":[{"cells":["a"]}]})",
      R"({"__typename":"GenAICodeUXPrimitive","language":"cpp","code_blocks":[{"content":"x\n","type":"KEYWORD"},{"content":"y"}]})",
      R"({"__typename":"GenAILatexUXPrimitive","latex_expression":"a","item":{"latex_expression":"b"}})",
      R"({"__typename":"GenAIMarkdownTextUXPrimitive","text":"see {{link}}here{{/other}}!"})",
      R"({"__typename":"FOATextPrimitive","text":"{{a b}}x{{/a}}"})",
      R"({"__typename":"GenAIMetadataTextPrimitive","text":"{{a}}x{{/a}}"})",
      R"({"__typename":"GenAIProductItemCardPrimitive","title":"Lamp"})",
      R"({"__TypeName":"GenAITaskPrimitive","task_id":"t1","TITLE":"t","subtitle":"s","status":"DONE"})",
      R"({"__typename":"GenAIImagePrimitive","full_image":{"url":"u","url_fallback":"f","width":640,"height":480,)"
      R"("mime_type":"image/jpeg"},"preview_image":{"url":"p"}})",
      R"({"__typename":"GenAIReelPrimitive","media":{"url":"r"}})",
      R"({"__typename":"GenAIPostPrimitive","text":"post"})",
      R"({"__typename":"GenAIImaginePrimitive","imagine_type":"IMAGE","media":{"url":"i"},)"
      R"("status":{"status":"DONE","update_text":"ready"}})",
      R"({"__typename":"GenAISearchResultPrimitive","title":"result"})",
      R"({"__typename":"FOABloksPrimitive","type":"bloks","data":"{}","uuid":"u-1"})",
      R"({"__typename":"GenAIDividerPrimitive","type":"LINE"})",
      R"({"__typename":"GenAISpacerPrimitive","spacing":"3"})",
      R"({"__typename":"GenAISpacerPrimitive","spacing":7})",
      R"({"__typename":"SomethingNew","text":"x"})",
      markdown(R"({"key":"k","metadata":null})"),
      markdown(R"({"key":"k","metadata":{"__typename":"GenAIInlineLinkItem","url":"https://x","display_name":"X"}})"),
      markdown(R"({"key":"k","metadata":{"__typename":"GenAIInlineLinkItem","url":5}})"),
      markdown(R"({"key":"k","metadata":{"__typename":"GenAIDeepLinkItem","deeplink_url":"app://x","text":"open"}})"),
      markdown(R"({"key":"k","metadata":{"__typename":"GenAILatexItem","latex_expression":"x^2"}})"),
      markdown(R"({"key":"k","metadata":{"__typename":"GenAISearchCitationItem"}})"),
  };
  std::vector<std::string> seeds;
  std::string all;
  // Each primitive becomes a seed of its own and is also appended to all. The comma is added only
  // from the second one on, so a, b and c give "a,b,c", ready to sit between array brackets.
  for (const auto& p : primitives) {
    seeds.push_back(response(single(p)));
    all += (all.empty() ? "" : ",") + p;
  }
  // Puts the full list into each multi-primitive layout, so that one input reaches every primitive
  // type and a mutation can affect neighbours.
  for (const char* layout : {"GenAIGridLayoutViewModel", "GenAIHScrollLayoutViewModel", "GenAIVStackLayoutViewModel"}) {
    seeds.push_back(response(section(std::string(R"({"__typename":")") + layout + R"(","primitives":[)" + all + "]}")));
  }
  // Mixes good and bad members in one list: valid text, a spacer whose spacing is not a number,
  // and null. The trailing literal starts with a comma because it continues the section list with
  // a null view model, an empty section and an unknown layout.
  seeds.push_back(response(section(R"({"__typename":"GenAIHScrollLayoutViewModel","primitives":[)"
                                   R"({"__typename":"GenAIMetadataTextPrimitive","text":"one"},)"
                                   R"({"__typename":"GenAISpacerPrimitive","spacing":"bad"},null]})") +
                           R"(,{"view_model":null},{},{"view_model":{"__typename":"Future"}})"));
  // Valid JSON of the wrong shape: first a number where a section object belongs, then an object
  // where the section array belongs.
  seeds.push_back(R"({"sections":[1]})");
  seeds.push_back(R"({"sections":{}})");
  // Well-formed as a JSON number but far beyond the range of a double, and it is the whole
  // document.
  seeds.push_back("1e999999");
  // An ordinary literal rather than a raw one, because \xff must become a single byte; that byte
  // cannot occur in valid UTF-8.
  seeds.push_back("{\"sections\":[{\"view_model\":{\"s\":\"\xff\"}}]}");
  // The 3000 opening brackets are matched by 3000 closing ones, so the text is balanced and only
  // its depth is unusual.
  seeds.push_back(response(single(R"({"__typename":"GenAILatexUXPrimitive","item":)" + std::string(3000, '[') +
                                  std::string(3000, ']') + "}")));
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
