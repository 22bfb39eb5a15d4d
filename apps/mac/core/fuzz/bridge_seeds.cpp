// Seed writer of the bridge target: `bridge_fuzz_seeds <dir>` writes one input per file: the page
// messages of the bridge and value tests (behind an even byte) and the agent's lines of the
// control-socket tests (behind odd bytes, so the lines arrive whole and cut into small reads).
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

namespace {

std::string nested(size_t depth, const char* open, const char* close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> page = {
      R"({"action":"test.echo","id":7,"args":{"a":1}})",
      R"({"action":"test.echo","id":"7"})",
      R"({"action":"test.echo","id":1.5,"args":[1,2]})",
      R"({"action":"test.echo","id":null})",
      R"({"action":5,"id":1})",
      R"({"action":"nope","id":3})",
      R"({"action":"test.echo","id":2,"args":{"a":[1,-2,2.5,true,null,"x"],"b":{},"k":1,"k":2,)"
      R"("s":"5","i":7,"f":-2.9,"t":true,"z":0,"o":{},"big":1e300,"small":-1e300,"u":18446744073709551615,)"
      R"("e":-9223372036854775808.0,"q":"\u00e9\ud83d\ude00"}})",
      "[1]",
      "9223372036854775807",
      "{\"a\":1} x",
      "\"\xff\"",
      "{\"action\":\"test.echo\",\"id\":4,\"args\":{\"deep\":" + nested(250, "[", "]") + "}}",
      nested(257, "{\"a\":", "}"),
  };
  const std::vector<std::string> agent = {
      R"({"event":"counts","data":{"n":1}})",
      R"({"event":"counts","data":5})",
      R"({"event":"counts","data":null})",
      R"({"event":"counts"})",
      R"({"event":"counts","id":"X","ok":true})",
      R"({"id":"X","ok":true})",
      R"({"id":"X","ok":true,"result":null})",
      R"({"id":"X","ok":true,"result":7})",
      R"({"id":"X","ok":"true"})",
      R"({"id":"X","ok":false,"error":{"code":"busy"}})",
      R"({"id":"X","error":{"code":1,"message":"m"}})",
      R"({"id":"X","ok":false,"error":"bad"})",
      R"({"id":5,"ok":true})",
      "[1]",
      "{nope",
  };
  std::vector<std::string> seeds;
  for (const auto& p : page) seeds.push_back('\0' + p);
  std::string all;
  for (const auto& a : agent) {
    seeds.push_back("\x01" + a + "\n");
    all += a + "\r\n\n";
  }
  seeds.push_back("\x01" + all);
  seeds.push_back("\x07" + all + "{\"event\":\"cut");
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
