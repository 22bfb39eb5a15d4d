// Seed writer of the record JSON fuzz target: `record_json_fuzz_seeds <dir>` writes one text per
// file: records of every shape the writer produces (states with chains, skipped keys, a pending
// key exchange and pre-key, previous states; a sender key with keys), other writers' spellings,
// and nesting at and past the reader's depth bound inside an unknown key, which a reader that
// recursed per level would take one stack frame per byte for.
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string k32 = "\"" + std::string(43, 'A') + "=\"";
const std::string k33 = "\"BQ" + std::string(42, 'A') + "\"";

std::string chain(int keys) {
  std::string c = R"({"SenderRatchetKeyPublic":)" + k33 + R"(,"SenderRatchetKeyPrivate":)" + k32 +
                  R"(,"ChainKey":{"Key":)" + k32 + R"(,"Index":7},"MessageKeys":[)";
  for (int i = 0; i < keys; i++) {
    if (i) c += ",";
    c += R"({"CipherKey":)" + k32 + R"(,"MacKey":)" + k32 + R"(,"IV":"AAAAAAAAAAAAAAAAAAAAAA==","Index":)" +
         std::to_string(i) + "}";
  }
  return c + "]}";
}

std::string state() {
  return R"({"LocalIdentityPublic":)" + k33 + R"(,"LocalRegistrationID":4000000000,"NeedsRefresh":false,)"
         R"("PendingKeyExchange":{"Sequence":9,"LocalBaseKeyPublic":)" + k32 + R"(,"LocalBaseKeyPrivate":)" + k32 +
         R"(,"LocalRatchetKeyPublic":null,"LocalRatchetKeyPrivate":null,"LocalIdentityKeyPublic":)" + k32 +
         R"(,"LocalIdentityKeyPrivate":null},"PendingPreKey":{"PreKeyID":{"Value":12,"IsEmpty":false},)"
         R"("SignedPreKeyID":-3,"BaseKey":)" + k33 + R"(},"PreviousCounter":2,"ReceiverChains":[)" + chain(3) + "," +
         chain(0) + R"(],"RemoteIdentityPublic":)" + k33 + R"(,"RemoteRegistrationID":1,"RootKey":)" + k32 +
         R"(,"SenderBaseKey":)" + k33 + R"(,"SenderChain":)" + chain(1) + R"(,"SessionVersion":3})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<std::string> seeds = {
      R"({"SessionState":)" + state() + R"(,"PreviousStates":[)" + state() + "," + state() + "]}",
      R"({"SessionState":null,"PreviousStates":[]})",
      R"({"SessionState":{"LocalIdentityPublic":"","RootKey":"","NeedsRefresh":true,)"
      R"("PendingPreKey":{"PreKeyID":{"Value":12,"IsEmpty":true},"SignedPreKeyID":3,"BaseKey":""}},)"
      R"("PreviousStates":null})",
      " {\n \"SessionState\" : { \"SessionVersion\" : 3 , \"RootKey\" : \"\\u0041AAA\" } } ",
      R"({"SenderKeyStates":[{"Keys":[{"Iteration":0,"IV":"AAAAAAAAAAAAAAAAAAAAAA==","CipherKey":)" + k32 +
          R"(,"Seed":)" + k32 + R"(}],"KeyID":77,"SenderChainKey":{"Iteration":1,"ChainKey":)" + k32 +
          R"(},"SigningKeyPrivate":null,"SigningKeyPublic":)" + k33 + "}]}",
      R"({"SessionState":{"Extra":)" + std::string(62, '[') + std::string(62, ']') + "}}",
      R"({"SessionState":{"Extra":)" + std::string(30000, '[') + std::string(30000, ']') + "}}",
      R"({"SenderKeyStates":[{"Extra":)" + std::string(30000, '{') + "}}",
  };
  for (size_t i = 0; i < seeds.size(); i++) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    std::fclose(f);
  }
  return 0;
}
