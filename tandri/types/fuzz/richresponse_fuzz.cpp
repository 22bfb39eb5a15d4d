// libFuzzer target: rich-response JSON through the typed decoder and every text form.
#include "tandri/types/richresponse/richresponse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tandri::richresponse::parseRichResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  for (const auto& s : r->Sections) {
    if (!s.Model) continue;
    (void)s.Model->toString();
    for (const auto& p : s.Model->GetPrimitives())
      if (p) (void)p->toString();
  }
  return 0;
}
