// libFuzzer target: stored Signal record JSON (session and sender key) through the reader, and
// whatever it accepts through the writer and the reader again. The writer's text must be read
// back, and from there on the form is fixed: writing the record read from it gives the same text,
// and reading that the same record bytes. (The first reading need not give those bytes: a text
// that leaves out a part the writer always writes, such as a sender chain key, reads as a record
// without it and comes back with an empty one, as the stored form has always done.)
#include <cstdlib>
#include <string_view>

#include "tandri/store/signal_record_json.hpp"

namespace {

template <class From, class To>
void roundTrip(std::string_view text, From from, To to) {
  auto bytes = from(text);
  if (!bytes) return;
  auto json = to(pv::ByteView(bytes->data(), bytes->size()));
  if (!json) std::abort();  // the reader produced bytes the writer cannot read
  auto again = from(*json);
  if (!again) std::abort();
  auto json2 = to(pv::ByteView(again->data(), again->size()));
  if (!json2 || *json2 != *json) std::abort();
  auto third = from(*json2);
  if (!third || *third != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, tandri::store::sessionRecordFromJSON, tandri::store::sessionRecordToJSON);
  roundTrip(text, tandri::store::senderKeyRecordFromJSON, tandri::store::senderKeyRecordToJSON);
  return 0;
}
