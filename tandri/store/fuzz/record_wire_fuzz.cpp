// libFuzzer target: stored Signal record bytes (session and sender key) through the converter,
// with protobuf's generated classes for the same schema as the judge. The converter must accept
// exactly what protobuf's parser accepts and read it as protobuf reads it (the same text as for
// protobuf's re-serialisation), and the bytes it writes back must be protobuf's serialisation.
#include <cstdlib>
#include <string>

#include "tandri/store/signal_record_json.hpp"
#include "tandri/store/signal_storage.pb.h"

namespace {

template <class Message, class To, class From>
void check(pv::ByteView in, To to, From from) {
  Message m;
  const bool parsed = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
  auto json = to(in);
  // A sender message key whose seed the key derivation refuses fails the text, not the parse.
  if (!json && parsed && json.error().message() == "failed to derive sender message key") return;
  if (json.has_value() != parsed) std::abort();
  if (!parsed) return;
  const std::string canonical = m.SerializeAsString();
  auto again = to(pv::view(canonical));
  if (!again || *again != *json) std::abort();
  auto back = from(*json);
  if (!back) std::abort();
  Message m2;
  if (!m2.ParseFromArray(back->data(), static_cast<int>(back->size()))) std::abort();
  if (m2.SerializeAsString() != std::string(back->begin(), back->end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandri::store;
  const pv::ByteView in(data, size);
  check<signalpb::RecordStructure>(in, sessionRecordToJSON, sessionRecordFromJSON);
  check<signalpb::SenderKeyRecordStructure>(in, senderKeyRecordToJSON, senderKeyRecordFromJSON);
  return 0;
}
