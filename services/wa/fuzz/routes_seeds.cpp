// Seed writer of the route target: `routes_fuzz_seeds <dir>` writes one input per file: the
// request bodies (and the send-media queries) of the server tests, sound and refused, for each
// route, behind the byte that chooses the route, and configuration lines.
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

// Turns the table of cases into raw inputs, each laid out as the target parses it: route byte,
// query, line feed, body. A seed in any other layout would still run, but would reach a different
// decoder than the one it was written for.
int main(int argc, char** argv) {
  // Sixteen uppercase hex digits, the id form of the sound cases. The refused send cases vary it:
  // one in lowercase, one under the key "ID".
  const std::string id16 = "ABCDEF0123456789";
  // Indexes of the target's route table.
  enum : char {
    // The order must match kRoutes in the target, since the value is used as the index there: ack
    // is 0, logout is 17. A route added to only one of the two lists shifts the seeds after it to
    // the wrong route.
    ack,
    send,
    sendMedia,
    sendShare,
    edit,
    revoke,
    deleteForMe,
    react,
    read,
    chatState,
    history,
    media,
    check,
    chat,
    resolve,
    picture,
    pair,
    logout,
    // 18, the size of the route table: the target takes the byte modulo 19, so this value stays 18
    // and selects parseConfig.
    config
  };
  // The query must hold no line feed, because the target cuts at the first one and would move the
  // remainder into the body.
  struct Seed {
    char route;
    std::string query, body;
  };
  const std::vector<Seed> cases = {
      {ack, "", R"({"seq":1})"},
      {ack, "", R"({"seq":-1})"},
      {ack, "", R"({"seq":1.5})"},
      {ack, "", R"({"seq":"1"})"},
      {ack, "", "[1]"},
      {ack, "", R"({"seq":1,"x":)" + std::string(1200, '[') + std::string(1200, ']') + "}"},
      {send, "",
       R"({"chat":"c","id":")" + id16 +
           R"(","text":"t","replyTo":{"id":"R","sender":"1@s.whatsapp.net",)"
           R"("fromMe":true,"text":"q"},"mentions":["1@s.whatsapp.net"],"mentionAll":true,)"
           R"("preview":{"url":"https://x","title":"T","description":"D","thumb":"/9j/4A==","width":1,"height":2}})"},
      {send, "", R"({"chat":"c","id":"abcdef0123456789","text":"t"})"},
      {send, "", R"({"chat":"c","id":")" + id16 + R"(","text":"t","preview":{"thumb":"%%"}})"},
      {send, "", R"({"chat":"c","ID":")" + id16 + R"(","text":"x","x":1})"},
      {sendMedia, "chat=c&id=" + id16 + "&mime=image%2Fjpeg&name=a.jpg&caption=hi&width=10&height=20",
       "\xFF\xD8\xFF\xE0"},
      {sendMedia, "chat=c&id=" + id16 + "&mime=video/mp4&name=a&kind=video&seconds=3", "data"},
      {sendShare, "", R"({"chat":"c","id":")" + id16 + R"(","location":{"lat":1.5,"lng":2,"accuracy":3,"name":"n"}})"},
      {sendShare, "", R"({"chat":"c","id":")" + id16 + R"(","location":{"lat":90.000001,"lng":2}})"},
      {sendShare, "",
       R"({"chat":"c","id":")" + id16 + R"(","contact":{"name":"Bo","vcard":"BEGIN:VCARD\nFN:Bo\nEND:VCARD"}})"},
      {edit, "", R"({"chat":"c","id":"E","text":" x ","sentAt":5})"},
      {edit, "", R"({"chat":"c","id":"1","text":" \t\u00a0\u3000"})"},
      {revoke, "", R"({"chat":"c","id":"R","sentAt":7})"},
      {deleteForMe, "", R"({"chat":"c","target":{"id":"D","fromMe":true},"sentAt":7})"},
      {react, "", R"({"chat":"c","target":{"id":"T","sender":"1@s.whatsapp.net"},"emoji":"\u2764"})"},
      {read, "", R"({"chat":"c","sender":"1@s.whatsapp.net","ids":["A","B"],"at":42})"},
      {read, "", R"({"chat":"c","ids":["A"],"at":9223372036855})"},
      {chatState, "", R"({"chat":"c","archive":true,"mute":false,"read":true,"last":{"id":"L"},"lastAt":5})"},
      {history, "", R"({"chat":"c","oldest":{"id":"O","fromMe":false},"at":5,"count":200})"},
      {media, "", R"({"chat":"c","id":"M","ask":true})"},
      {check, "", R"({"phones":["+1234567","+0123456789","1234567"]})"},
      {chat, "", R"({"Chat":"g@g.us"})"},
      {chat, "", "{\"chat\":\"a\xFF\"}"},
      {chat, "", R"({"chat":"a\ud800"})"},
      {resolve, "", R"({"chat":"c","users":["12345","12345x"]})"},
      {picture, "", R"({"chat":"c","known":"Ab-_9"})"},
      {pair, "", "{}"},
      {logout, "", "{}"},
      {config, "",
       R"({"token":"0123456789abcdef0123456789abcdef","dbKey":")" + std::string(64, 'a') +
           R"(","dataDir":"/tmp/x","port":8123})"},
      {config, "", R"({"token":1})"},
  };
  std::vector<std::string> seeds;
  // The count-and-character constructor keeps the zero byte of ack, which a C string would lose.
  // The line feed is written even for an empty query, so {ack, "", "[1]"} becomes byte 0, a line
  // feed and [1], and a body with its own line feed stays whole.
  for (const auto& c : cases) seeds.push_back(std::string(1, c.route) + c.query + "\n" + c.body);
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
