// The API without a socket: guard, route table, every route's request checks, the JSON wrapper's
// error mapping and log lines, and the raw media route.
#include "services/wa/server.hpp"

#include "common/format.hpp"
#include "services/wa/tests/fixture.hpp"
#include "tandri/errors.hpp"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

using test::kToken;

// Feeds hand-built requests to Server::handle and compares the buffered answer, with a fake of the
// service's operations behind the routes. The fake notes the operation's name in calls and a short
// summary of its arguments in lastArgs, or returns the error put into fail, so a test can tell a
// refused request from one that got through. Every test starts with a new database, queue, fake
// and log, which keep their state from one request to the next within that test.
class ServerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so server must stay last: it is
  // given wa, q and the log, and q needs db, which needs dir. Destruction runs the other way,
  // server first and dir last.
  ServerTest() : db(test::openTestDB(dir)), q(*db), server(pv::view(kToken), 8123, wa, q, *cap.log, settings()) {}

  static Settings settings() {
    // The clock is static because Settings holds only a pointer to it, and it has to outlive the
    // server. Its fixed 1800000000000 is the time that a read request without "at" gets.
    static tandri::ManualClock clock(TimePoint(std::chrono::milliseconds(1800000000000)));
    Settings s;
    s.clock = &clock;
    return s;
  }

  // The defaults pass the guard, so a test changes only what it is about. An empty host or auth
  // leaves that header out instead of sending it empty.
  BufferedResponse call(std::string method, std::string target, std::string body = "",
                        std::string host = "127.0.0.1:8123", std::string auth = "Bearer " + kToken) {
    Request r;
    r.method = std::move(method);
    size_t qm = target.find('?');
    // Splits at the first question mark. With none, qm is npos and substr takes the whole target.
    // The query is handed on still percent-encoded, so the route has to decode it.
    r.path = target.substr(0, qm);
    if (qm != std::string::npos) r.query = target.substr(qm + 1);
    if (!host.empty()) r.headers.emplace_back("Host", host);
    if (!auth.empty()) r.headers.emplace_back("authorization", auth);
    r.body = std::move(body);
    BufferedResponse w;
    server.handle(r, w);
    return w;
  }

  test::TempDir dir;
  std::shared_ptr<tandri::sqldb::DB> db;
  Queue q;
  test::FakeWA wa;
  test::CapturedLog cap;
  Server server;
};

TEST_F(ServerTest, GuardChecksHostThenTokenBeforeRouting) {
  // Cases with two things wrong show the order of the checks: a bad host with the path /nope gives
  // 421, and a missing token with /nope gives 401, so neither gets as far as the 404. The host
  // must carry the right port, and Bearer must be spelt with its capital. An empty body here means
  // that the answer's text is not compared.
  struct Case {
    std::string host, auth, path;
    int status;
    std::string body;
  } cases[] = {
      {"127.0.0.1:8124", "Bearer " + kToken, "/v1/status", 421, "{\"error\":\"bad_host\"}\n"},
      {"localhost", "Bearer " + kToken, "/v1/status", 421, "{\"error\":\"bad_host\"}\n"},
      {"", "Bearer " + kToken, "/v1/status", 421, "{\"error\":\"bad_host\"}\n"},
      {"example.com:8123", "Bearer " + kToken, "/nope", 421, "{\"error\":\"bad_host\"}\n"},
      {"localhost:8123", "Bearer " + kToken + "x", "/v1/status", 401, "{\"error\":\"unauthorized\"}\n"},
      {"localhost:8123", "Bearer " + kToken.substr(0, 31) + "g", "/v1/status", 401, "{\"error\":\"unauthorized\"}\n"},
      {"localhost:8123", "bearer " + kToken, "/v1/status", 401, "{\"error\":\"unauthorized\"}\n"},
      {"localhost:8123", "", "/nope", 401, "{\"error\":\"unauthorized\"}\n"},
      {"localhost:8123", "Bearer " + kToken, "/nope", 404, "{\"error\":\"not_found\",\"message\":\"no such route\"}\n"},
      {"127.0.0.1:8123", "Bearer " + kToken, "/v1/status", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = call("GET", c.path, "", c.host, c.auth);
    EXPECT_EQ(w.status, c.status) << c.host << " " << c.auth;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.host << " " << c.auth;
    }
  }
  // Two Host fields are refused whichever comes first, before the token is looked at.
  for (auto hosts : {std::pair{"127.0.0.1:8123", "example.com"}, std::pair{"example.com", "127.0.0.1:8123"},
                     std::pair{"127.0.0.1:8123", "127.0.0.1:8123"}}) {
    // Built by hand because call() adds no more than one Host field. The two names differ in case
    // and have another header between them, and even two equal, valid values are refused.
    Request r;
    r.method = "GET";
    r.path = "/v1/status";
    r.headers = {{"Host", hosts.first}, {"Authorization", "Bearer " + kToken}, {"host", hosts.second}};
    BufferedResponse two;
    server.handle(r, two);
    EXPECT_EQ(two.status, 400) << hosts.first << " " << hosts.second;
    EXPECT_EQ(two.body, "{\"error\":\"bad_request\",\"message\":\"more than one Host header\"}\n");
  }
  auto w = call("GET", "/v1/send");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.header("Allow"), "POST");
  EXPECT_EQ(w.body, "{\"error\":\"method_not_allowed\",\"message\":\"this route takes POST\"}\n");
  EXPECT_EQ(call("POST", "/v1/events").header("Allow"), "GET");
}

TEST_F(ServerTest, StatusRecord) {
  // An empty reason is left out of the record, as the expected text shows.
  wa.st.Reason = "";
  wa.st.Features = {"mention_all"};
  wa.st.PhoneSeenAt = 1700000000000;
  ASSERT_TRUE(q.Push(pv::json::Value::object().set("type", "x")));
  auto w = call("GET", "/v1/status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"state\":\"unpaired\",\"phoneSeenAt\":1700000000000,\"pending\":1,\"version\":\"0.0.0\","
            "\"features\":[\"mention_all\"]}\n");
}

// Bodies that break a route's own rules: 400 and no call at all.
TEST_F(ServerTest, RequestChecksAnswerBadRequestWithoutCalling) {
  // Satisfies the ID rule of the sending routes. The cases show the rule's edges: 15 characters,
  // 65 characters and lower-case letters are refused.
  const std::string id16 = "ABCDEF0123456789";
  // Several bodies sit just past a limit whose other side is accepted in a later test: 65537 bytes
  // of text against 65536, an ID of 65 characters against 64, a user of four digits against five.
  // Phone numbers need the plus sign and a first digit other than 0; 5 digits are too few and 16
  // too many. A history request needs both oldest and a time: oldest with a time of 0 is refused,
  // and so is a time without oldest.
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/v1/ack", "{\"seq\":-1}"},
      {"/v1/ack", "{\"seq\":1.5}"},
      {"/v1/ack", "{\"seq\":\"1\"}"},
      {"/v1/ack", ""},
      {"/v1/ack", "{\"seq\":"},
      {"/v1/ack", "[1]"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"abcdef0123456789\",\"text\":\"t\"}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"ABCDEF012345678\",\"text\":\"t\"}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"" + std::string(65, 'A') + "\",\"text\":\"t\"}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"text\":\"" + std::string(65537, 'x') + "\"}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"text\":\"\"}"},
      {"/v1/send", "{\"chat\":\"\",\"id\":\"" + id16 + "\",\"text\":\"t\"}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"text\":\"t\",\"mentions\":[1]}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"text\":\"t\",\"preview\":{\"thumb\":\"%%\"}}"},
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"x\"}"},
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"location\":{\"lat\":\"n\"}}"},
      // The share itself must make a message before anything is called.
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"" + id16 + "\"}"},
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"" + id16 +
                             "\",\"location\":{\"lat\":1,\"lng\":2},\"contact\":{\"name\":\"n\",\"vcard\":\"BEGIN:VCARD END:VCARD\"}}"},
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"location\":{\"lat\":90.000001,\"lng\":2}}"},
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"contact\":{\"name\":\" \",\"vcard\":\"BEGIN:VCARD END:VCARD\"}}"},
      // Nesting far deeper than any record is unreadable, even under a key the route ignores.
      {"/v1/ack", "{\"seq\":1,\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}"},
      {"/v1/edit", "{\"chat\":\"c\",\"id\":\"1\",\"text\":\" \\t\\u00a0\\u3000\"}"},
      {"/v1/edit", "{\"chat\":\"c\",\"id\":\"" + std::string(129, '1') + "\",\"text\":\"t\"}"},
      {"/v1/revoke", "{\"chat\":\"c\",\"id\":\"\"}"},
      {"/v1/delete-for-me", "{\"chat\":\"c\",\"target\":{\"id\":\"\"}}"},
      {"/v1/react", "{\"chat\":\"c\",\"target\":{\"id\":\"1\"},\"emoji\":\"" + std::string(65, 'x') + "\"}"},
      {"/v1/react", "{\"chat\":\"c\",\"emoji\":\"x\"}"},
      {"/v1/read", "{\"chat\":\"c\",\"ids\":[]}"},
      {"/v1/read", "{\"chat\":\"c\",\"ids\":[" + [] {
         // Joins 501 quoted IDs, with a comma before each but the first. A list of this length is
         // refused, though "A" alone is accepted in a later test.
         std::string s;
         for (int i = 0; i < 501; i++) s += std::string(i ? "," : "") + "\"A\"";
         return s;
       }() + "]}"},
      {"/v1/chatstate", "{\"chat\":\"c\",\"last\":{\"id\":\"1\"},\"lastAt\":5}"},
      {"/v1/chatstate", "{\"chat\":\"c\",\"archive\":1}"},
      {"/v1/history", "{\"chat\":\"c\",\"oldest\":{\"id\":\"1\"},\"at\":0}"},
      {"/v1/history", "{\"chat\":\"c\",\"at\":5}"},
      {"/v1/check", "{\"phones\":[]}"},
      {"/v1/check", "{\"phones\":[\"+0123456789\"]}"},
      {"/v1/check", "{\"phones\":[\"+12345\"]}"},
      {"/v1/check", "{\"phones\":[\"+1234567890123456\"]}"},
      {"/v1/check", "{\"phones\":[\"1234567\"]}"},
      {"/v1/chat", "{\"chat\":\"\"}"},
      {"/v1/resolve", "{\"chat\":\"c\",\"users\":[\"1234\"]}"},
      {"/v1/resolve", "{\"chat\":\"c\",\"users\":[\"12345x\"]}"},
      {"/v1/picture", "{\"chat\":\"c\",\"known\":\"" + std::string(65, 'a') + "\"}"},
      {"/v1/picture", "{\"chat\":\"c\",\"known\":\"a.b\"}"},
      {"/v1/media", "{\"chat\":\"c\",\"id\":\"\"}"},
      {"/v1/send", "{\"chat\":\"c\",\"id\":\"" + id16 + "\",\"text\":\"" + std::string(MaxJSONBody, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", c.path, c.body);
    EXPECT_EQ(w.status, 400) << c.path << " " << c.body.substr(0, 120);
    // rfind with position 0 tests for a prefix, because the message that follows the code differs
    // from case to case.
    EXPECT_EQ(w.body.rfind("{\"error\":\"bad_request\"", 0), 0u) << c.path << " " << w.body;
  }
  // The streamed front() is evaluated only when the check fails, and then calls has an element.
  EXPECT_TRUE(wa.calls.empty()) << wa.calls.front();
  EXPECT_TRUE(cap.lines().empty());  // a route's own refusals are not logged
}

// A body that cannot be read says why, without quoting it; so does a time past what the service
// holds (a time point of 64-bit nanoseconds ends at 9,223,372,036,854 ms).
TEST_F(ServerTest, BadRequestsSayWhatWasWrong) {
  // last is 9223372036854000000 in nanoseconds, just under the 64-bit limit of
  // 9223372036854775807, and one millisecond more goes past it. max is that limit used as
  // milliseconds, which would overflow when multiplied.
  const std::string last = "9223372036854", past = "9223372036855", max = "9223372036854775807";
  // Byte numbers count from 1: the opening quote of the value is byte 9 and the a after it byte
  // 10, so the bad byte that follows is 11. ED A0 80 starts at 10 but reports 11, since ED can
  // begin a character and A0 cannot follow it. Text that ends early reports one past its 8 bytes.
  // A body of too many spaces gets the size message, so length is tested before content. message
  // is the JSON as sent, with its backslashes doubled.
  struct Case {
    const char* path;
    std::string body, message;
  } cases[] = {
      {"/v1/chat", "{\"chat\":\"a\xFF\"}", "body: invalid UTF-8 in a string near byte 11"},
      {"/v1/chat", "{\"chat\":\"\xED\xA0\x80\"}", "body: invalid UTF-8 in a string near byte 11"},
      {"/v1/chat", "{\"chat\":\"a\\ud800\"}", "body: a lone surrogate escape (\\\\uD800 to \\\\uDFFF) in a string near byte 17"},
      {"/v1/chat", "{\"chat\":\"\\udc00x\"}", "body: a lone surrogate escape (\\\\uD800 to \\\\uDFFF) in a string near byte 15"},
      {"/v1/chat", "{\"chat\":\"a\nb\"}", "body: an unescaped control character in a string near byte 11"},
      {"/v1/chat", "{\"chat\":", "body: the text ends inside the JSON value near byte 9"},
      {"/v1/chat", "{chat}", "body: not JSON near byte 2"},
      {"/v1/chat", "[1]", "body: not a JSON object"},
      {"/v1/chat", "", "body: empty"},
      {"/v1/chat", std::string(MaxJSONBody + 1, ' '), "body: over 1048576 bytes"},
      {"/v1/chat", std::string(1001, '['), "body: nested deeper than 1000 levels"},
      {"/v1/read", "{\"chat\":\"c\",\"ids\":[\"A\"],\"at\":" + past + "}", "at: past the last time this service can hold (year 2262)"},
      {"/v1/read", "{\"chat\":\"c\",\"ids\":[\"A\"],\"at\":" + max + "}", "at: past the last time this service can hold (year 2262)"},
      {"/v1/history", "{\"chat\":\"c\",\"oldest\":{\"id\":\"O\"},\"at\":" + max + "}",
       "at: past the last time this service can hold (year 2262)"},
      {"/v1/chatstate", "{\"chat\":\"c\",\"read\":true,\"lastAt\":" + past + "}",
       "lastAt: past the last time this service can hold (year 2262)"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", c.path, c.body);
    EXPECT_EQ(w.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(w.body, "{\"error\":\"bad_request\",\"message\":\"" + c.message + "\"}\n") << c.body.substr(0, 80);
  }
  EXPECT_TRUE(wa.calls.empty());
  // The last time that a time point holds is taken as it is.
  EXPECT_EQ(call("POST", "/v1/read", "{\"chat\":\"c\",\"ids\":[\"A\"],\"at\":" + last + "}").status, 200);
  EXPECT_EQ(wa.lastArgs, "1 " + last);
}

// Accepted requests reach the operation with what the route makes of them.
TEST_F(ServerTest, AcceptedRequestsReachTheOperation) {
  const std::string id64(64, 'F');
  // An empty args or answer is not compared. Keys match without regard to case (ID, Chat), an
  // unknown key and text after the object are ignored, and logout accepts a body that is not JSON.
  // A history count of 0 or 201 becomes 50, while 200 is kept. A read without a time takes the
  // clock's, and a reaction may have an empty emoji.
  struct Case {
    std::string target, body, call, args, answer;
  } cases[] = {
      {"/v1/send", "{\"chat\":\"c\",\"ID\":\"" + id64 + "\",\"text\":\"" + std::string(65536, 'x') + "\",\"x\":1}",
       "SendText", id64 + " 65536 m0", "{\"id\":\"" + id64 + "\",\"ts\":1700000000123}\n"},
      {"/v1/send",
       "{\"chat\":\"c\",\"id\":\"ABCDEF0123456789\",\"text\":\"t\",\"replyTo\":{\"id\":\"R\"},\"mentions\":[\"a\"],"
       "\"mentionAll\":true,\"preview\":{\"url\":\"u\",\"thumb\":\"AQI=\"}} trailing {",
       "SendText", "ABCDEF0123456789 1 reply=R m1 all preview=u", ""},
      {"/v1/history", "{\"chat\":\"c\",\"oldest\":{\"id\":\"O\"},\"at\":5,\"count\":0}", "RequestHistory", "O 50", "{}\n"},
      {"/v1/history", "{\"chat\":\"c\",\"oldest\":{\"id\":\"O\"},\"at\":5,\"count\":201}", "RequestHistory", "O 50", ""},
      {"/v1/history", "{\"chat\":\"c\",\"oldest\":{\"id\":\"O\"},\"at\":5,\"count\":200}", "RequestHistory", "O 200", ""},
      {"/v1/read", "{\"chat\":\"c\",\"ids\":[\"A\",\"B\"]}", "MarkRead", "2 1800000000000", "{}\n"},
      {"/v1/read", "{\"chat\":\"c\",\"ids\":[\"A\"],\"at\":42}", "MarkRead", "1 42", ""},
      {"/v1/check", "{\"phones\":[\"+1234567\"]}", "Check", "",
       "{\"results\":[{\"query\":\"+1234567\",\"isIn\":true,\"jid\":\"1234567@s.whatsapp.net\"}]}\n"},
      {"/v1/resolve", "{\"chat\":\"c\",\"users\":[\"12345\"]}", "Resolve", "",
       "{\"results\":[{\"user\":\"12345\",\"jid\":\"12345@s.whatsapp.net\",\"me\":true}]}\n"},
      {"/v1/chat", "{\"Chat\":\"g@g.us\"}", "ChatInfo", "",
       "{\"jid\":\"g@g.us\",\"isGroup\":true,\"name\":\"a\\u0026b\",\"announce\":false}\n"},
      {"/v1/picture", "{\"chat\":\"c\",\"known\":\"Ab-_9\"}", "Picture", "Ab-_9",
       "{\"status\":\"changed\",\"id\":\"77\",\"mime\":\"image/jpeg\",\"data\":\"AQI=\"}\n"},
      {"/v1/react", "{\"chat\":\"c\",\"target\":{\"id\":\"T\"},\"emoji\":\"\"}", "React", "T ", "{}\n"},
      {"/v1/edit", "{\"chat\":\"c\",\"id\":\"E\",\"text\":\" x \"}", "Edit", "E", "{}\n"},
      {"/v1/chatstate", "{\"chat\":\"c\",\"archive\":true,\"last\":{\"id\":\"L\"}}", "SetChatState", "archive last",
       "{}\n"},
      {"/v1/delete-for-me", "{\"chat\":\"c\",\"target\":{\"id\":\"D\"},\"sentAt\":7}", "DeleteForMe", "D 7", "{}\n"},
      {"/v1/send-share", "{\"chat\":\"c\",\"id\":\"ABCDEF0123456789\",\"location\":{\"lat\":1.5,\"lng\":2}}",
       "SendShare", "ABCDEF0123456789 location", "{\"id\":\"ABCDEF0123456789\",\"ts\":1700000000123}\n"},
      {"/v1/logout", "garbage", "Logout", "", "{}\n"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a size of 1 means this request called one operation, once.
    wa.calls.clear();
    auto w = call("POST", c.target, c.body);
    EXPECT_EQ(w.status, 200) << c.target << " " << c.body.substr(0, 100) << " " << w.body;
    ASSERT_EQ(wa.calls.size(), 1u) << c.target;
    EXPECT_EQ(wa.calls[0], c.call);
    if (!c.args.empty()) {
      EXPECT_EQ(wa.lastArgs, c.args) << c.target;
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer) << c.target;
    }
  }
}

TEST_F(ServerTest, SendMediaChecksQueryThenBody) {
  const std::string base = "/v1/send-media?chat=c&id=ABCDEF0123456789&mime=image%2Fjpeg&name=a.jpg";
  // Has no name, so that the cases with a bad name carry only that one and not a.jpg beside it.
  const std::string noName = "/v1/send-media?chat=c&id=ABCDEF0123456789&mime=image%2Fjpeg";
  // "as" is the kind that the answer reports. An image one byte over 16 MiB is still accepted, but
  // as a document, and kind "file" becomes a document too. Names that decode to a slash or
  // backslash are refused. An empty body gives 400 and one past MaxSendMedia 413, but the last
  // case, oversized and with a lower-case ID, gives 400: the query is checked before the size.
  struct Case {
    std::string target;
    size_t size;
    int status;
    std::string as;
  } cases[] = {
      {base + "&kind=image", 1 << 20, 200, "image"},
      {base + "&kind=image", (16u << 20) + 1, 200, "document"},
      {"/v1/send-media?chat=c&id=ABCDEF0123456789&mime=image/webp&name=a&kind=image", 1000, 200, "image"},
      {"/v1/send-media?chat=c&id=ABCDEF0123456789&mime=video/mp4&name=a&kind=video", 1000, 200, "video"},
      {"/v1/send-media?chat=c&id=ABCDEF0123456789&mime=audio/ogg&name=a&kind=voice", 1000, 200, "voice"},
      {base + "&kind=file", 10, 200, "document"},
      {base + "&kind=image", 0, 400, ""},
      {base + "&kind=image", MaxSendMedia + 1, 413, ""},
      {base + "&kind=sticker", 10, 400, ""},
      {noName + "&kind=image&name=a%2Fb", 10, 400, ""},
      {noName + "&kind=image&name=a%5Cb", 10, 400, ""},
      {noName + "&kind=image", 10, 400, ""},
      {base + "&kind=image&caption=" + std::string(65537, 'c'), 10, 400, ""},
      {"/v1/send-media?chat=c&id=abcdef0123456789&mime=image/jpeg&name=a&kind=image", MaxSendMedia + 1, 400, ""},
  };
  for (const auto& c : cases) {
    auto w = call("POST", c.target, std::string(c.size, 'm'));
    EXPECT_EQ(w.status, c.status) << c.target.substr(0, 120) << " " << c.size;
    if (c.status == 200) {
      EXPECT_EQ(w.body, "{\"as\":\"" + c.as + "\",\"id\":\"ABCDEF0123456789\",\"ts\":1700000000123}\n");
    } else if (c.status == 413) {
      EXPECT_EQ(w.body, "{\"error\":\"too_large\"}\n");
    }
  }
  // Sizes that cannot be used become 0 instead of a refusal: abc is no number, and 4294967296 is 2
  // to the power of 32, one more than 32 unsigned bits hold. lastArgs reads ID, kind, body size,
  // width x height, seconds.
  auto w = call("POST", base + "&kind=video&width=640&height=abc&seconds=4294967296", "xyz");
  EXPECT_EQ(wa.lastArgs, "ABCDEF0123456789 video 3 640x0 0");
}

// Errors of the operation: apiError values as they are, client refusals mapped and logged as info,
// anything else 502 with a masked warning.
TEST_F(ServerTest, ErrorMapping) {
  // An empty logLine means that nothing may be logged. Errors are recognised through the wrapping
  // that %w adds. The two 403 cases differ: ErrIQForbidden is mapped to forbidden, but a 403 with
  // the text "other" does not count as that error and ends as 502. In the last case the phone
  // number is replaced by # in the log line.
  struct Case {
    pv::Error err;
    int status;
    std::string code, logLine;
  } cases[] = {
      {errNotPaired, 409, "not_paired", ""},
      {errNotConnected, 503, "not_connected", ""},
      {pv::errorf("download: %w", errMediaGone), 410, "media_gone", ""},
      {errMediaExpired, 410, "media_expired", ""},
      {errPhoneTimeout, 504, "phone_unreachable", ""},
      {errAlreadyPaired, 409, "already_paired", ""},
      {errWindowExpired, 409, "window_expired", ""},
      {errNotFound, 404, "not_found", ""},
      {errPictureDownload, 502, "picture_download_failed", ""},
      {pv::errorf("query: %w", tandri::ErrNotInGroup), 403, "not_in_group",
       "\"code\":\"not_in_group\",\"level\":\"info\",\"msg\":\"request_refused\",\"path\":\"/v1/chat\""},
      {tandri::ErrGroupNotFound, 404, "group_not_found", "\"msg\":\"request_refused\""},
      {pv::errorf("info query: %w", tandri::makeIQError({429, "rate-overlimit", nullptr, nullptr})), 429, "rate_limited",
       "\"msg\":\"request_refused\""},
      {tandri::ErrIQForbidden, 403, "forbidden", "\"msg\":\"request_refused\""},
      {tandri::makeIQError({403, "other", nullptr, nullptr}), 502, "whatsapp_error", "request_failed"},
      {pv::Error::make("no session with 4915112345678"), 502, "whatsapp_error",
       "{\"error\":\"no session with #\",\"level\":\"warn\",\"msg\":\"request_failed\",\"path\":\"/v1/chat\""},
  };
  for (const auto& c : cases) {
    wa.fail = c.err;
    auto w = call("POST", "/v1/chat", "{\"chat\":\"g@g.us\"}");
    EXPECT_EQ(w.status, c.status) << c.err.message();
    // The client gets the code alone; the error's own text, which may hold a phone number, is not
    // part of the answer.
    EXPECT_EQ(w.body, "{\"error\":\"" + c.code + "\"}\n");
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    // Takes the lines out of the log, which is why a logged case finds exactly one line and not
    // those of earlier cases as well.
    auto lines = cap.lines();
    if (c.logLine.empty()) {
      EXPECT_TRUE(lines.empty()) << c.err.message();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.err.message();
      EXPECT_NE(lines[0].find(c.logLine), std::string::npos) << lines[0];
    }
  }
}

TEST_F(ServerTest, MediaRouteAnswersRawBytesAndDoesNotMapRefusals) {
  auto w = call("POST", "/v1/media", "{\"id\":\"M1\",\"askphone\":true}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "image/png");
  EXPECT_EQ(w.header("Content-Length"), "4");
  EXPECT_EQ(w.body, "\x89PNG");
  EXPECT_EQ(wa.lastArgs, "M1 ask");

  // The service's own error keeps its status on this route too, and is not logged.
  wa.fail = errMediaGone;
  w = call("POST", "/v1/media", "{\"id\":\"M1\"}");
  EXPECT_EQ(w.status, 410);
  EXPECT_TRUE(cap.lines().empty());

  // On /v1/chat this error gives 403 not_in_group. The media route does not translate it and
  // answers 502 with a media_failed line.
  wa.fail = tandri::ErrNotInGroup;
  w = call("POST", "/v1/media", "{\"id\":\"M1\"}");
  EXPECT_EQ(w.status, 502);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"media_failed\""), std::string::npos);
}

TEST_F(ServerTest, AckDeletesUpToTheNumberAndPairOutlivesTheRequest) {
  // Numbers in the new queue start at 1, so acknowledging 2 removes the first two of three records
  // and leaves one. Acknowledging 0 is accepted and removes nothing.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Push(pv::json::Value::object().set("n", i)));
  EXPECT_EQ(call("POST", "/v1/ack", "{\"seq\":0}").status, 200);
  EXPECT_EQ(q.Pending(), 3);
  EXPECT_EQ(call("POST", "/v1/ack", "{\"Seq\":2}").body, "{}\n");
  EXPECT_EQ(q.Pending(), 1);

  Request r;
  r.method = "POST";
  r.path = "/v1/pair";
  r.headers = {{"Host", "127.0.0.1:8123"}, {"Authorization", "Bearer " + kToken}};
  auto [ctx, cancel] = tandri::Context::background().withCancel();
  r.ctx = ctx;
  BufferedResponse w;
  server.handle(r, w);
  // Cancelling plays the end of the HTTP request. The context that the pairing was given must not
  // end with it, since pairing goes on after the answer.
  cancel();
  EXPECT_EQ(w.body, "{}\n");
  EXPECT_FALSE(wa.pairCtx.done());
}

TEST_F(ServerTest, EventStreamNeedsAFlushableAnswer) {
  Request r;
  r.method = "GET";
  r.path = "/v1/events";
  r.headers = {{"Host", "127.0.0.1:8123"}, {"Authorization", "Bearer " + kToken}};
  // With false the response cannot be flushed. A stream has to pass its records on while the
  // answer is still open, so the route refuses before it starts. call() does not fit here, as it
  // makes a default response.
  BufferedResponse w(false);
  server.handle(r, w);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"bad_request\"}\n");
}

}  // namespace
}  // namespace pv::wa
