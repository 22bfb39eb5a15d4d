// The addresses that requests name: what a chat of each kind of action may be, and what a sender
// may be, down to the byte; refusals say which field and what was wrong.
#include "services/wa/address.hpp"

#include "services/wa/api.hpp"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

// Flattens an error to "code message", so one string comparison pins both parts, as in
// "bad_request chat: not an address (user@server)".
std::string refusal(const pv::Error& e) {
  const apiError* api = asAPIError(e);
  // An error of another type has no code to compare; this prefix matches none of the expected
  // answers, so the check fails and prints what came instead.
  if (!api) return "not an apiError: " + e.message();
  return api->code + " " + api->message;
}

// For each text: what each kind of action makes of it ("" = refused; the message is checked below).
TEST(Address, ChatsByKindOfAction) {
  using U = ChatUse;
  // The explicit length keeps the bytes after the NUL: 4 digits, the NUL, 7 digits and 15 bytes of
  // "@s.whatsapp.net" make 27, where a plain C string would end at "1555". The literal is split
  // because an octal escape takes up to three digits and would swallow two of the zeros that
  // follow.
  const std::string nul("1555\0" "0001234@s.whatsapp.net", 27);
  struct Case {
    std::string text;
    std::string conversation, message, lookup;
  } cases[] = {
      {"15550001234@s.whatsapp.net", "15550001234@s.whatsapp.net", "15550001234@s.whatsapp.net",
       "15550001234@s.whatsapp.net"},
      {"15550001234:3@s.whatsapp.net", "15550001234@s.whatsapp.net", "15550001234@s.whatsapp.net",
       "15550001234@s.whatsapp.net"},
      {"0@s.whatsapp.net", "0@s.whatsapp.net", "0@s.whatsapp.net", "0@s.whatsapp.net"},
      {"123456789012345@lid", "123456789012345@lid", "123456789012345@lid", "123456789012345@lid"},
      {"867051314767696@bot", "867051314767696@bot", "867051314767696@bot", "867051314767696@bot"},
      {"120363000000000001@g.us", "120363000000000001@g.us", "120363000000000001@g.us", "120363000000000001@g.us"},
      {"15551234567-1400000000@g.us", "15551234567-1400000000@g.us", "15551234567-1400000000@g.us",
       "15551234567-1400000000@g.us"},
      {"120363000000000099@newsletter", "", "120363000000000099@newsletter", "120363000000000099@newsletter"},
      {"status@broadcast", "", "status@broadcast", ""},
      {std::string(20, '9') + "@s.whatsapp.net", std::string(20, '9') + "@s.whatsapp.net",
       std::string(20, '9') + "@s.whatsapp.net", std::string(20, '9') + "@s.whatsapp.net"},
      // Refused by every kind.
      {nul, "", "", ""},
      {"15550001234@example.com", "", "", ""},
      {std::string(5000, '1') + "@s.whatsapp.net", "", "", ""},
      {std::string(21, '9') + "@s.whatsapp.net", "", "", ""},
      {"1555\n0001234@s.whatsapp.net", "", "", ""},
      {"15550001234@s.whatsapp.net\n", "", "", ""},
      {" 15550001234@s.whatsapp.net", "", "", ""},
      {"1555\xC2\xA0" "0001234@s.whatsapp.net", "", "", ""},
      {"abc@s.whatsapp.net", "", "", ""},
      {"@s.whatsapp.net", "", "", ""},
      {"s.whatsapp.net", "", "", ""},
      {"15550001234@c.us", "", "", ""},
      {"15550001234@hosted", "", "", ""},
      {"15550001234@hosted.lid", "", "", ""},
      {"15550001234@interop", "", "", ""},
      {"15550001234@msgr", "", "", ""},
      {"123@broadcast", "", "", ""},
      {"@g.us", "", "", ""},
      {"g@g.us", "", "", ""},
      {"1-2-3@g.us", "", "", ""},
      {"-1@g.us", "", "", ""},
      {"15550001234@s.whatsapp.net@example.com", "", "", ""},
      {"1555:x@s.whatsapp.net", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // Each text is parsed once per use, as the answer can differ: "status@broadcast" passes for
    // message alone, a newsletter for message and lookup but not for conversation.
    for (auto [use, want] : {std::pair{U::conversation, c.conversation}, std::pair{U::message, c.message},
                             std::pair{U::lookup, c.lookup}}) {
      auto got = parseChat(c.text, use);
      if (want.empty()) {
        // ASSERT leaves the test here, since the next line reads error(), which an accepted
        // address does not have. The cut to 60 bytes keeps the 5000-digit row readable in the
        // output.
        ASSERT_FALSE(got) << c.text.substr(0, 60) << " use " << static_cast<int>(use);
        // rfind from position 0 can match only at the start, so this is a prefix test: the code
        // and the field are fixed, the reason may vary by row.
        EXPECT_EQ(refusal(got.error()).rfind("bad_request chat: ", 0), 0u) << refusal(got.error());
      } else {
        ASSERT_TRUE(got) << c.text << " use " << static_cast<int>(use) << ": " << got.error().message();
        EXPECT_EQ(got->toString(), want);
      }
    }
  }
}

TEST(Address, RefusalsNameTheFieldAndTheFault) {
  struct Case {
    std::string text;
    ChatUse use;
    std::string answer;
  } cases[] = {
      {std::string("1555\0" "1@s.whatsapp.net", 17), ChatUse::conversation,
       "bad_request chat: has a byte that is not printable ASCII"},
      {"15550001234@example.com", ChatUse::conversation, "bad_request chat: not a user, LID, bot or group address"},
      {"15550001234@example.com", ChatUse::message,
       "bad_request chat: not a user, LID, bot, group, channel or status address"},
      {"1@newsletter", ChatUse::conversation, "bad_request chat: not a user, LID, bot or group address"},
      {"abc@s.whatsapp.net", ChatUse::message, "bad_request chat: the user part is 1 to 20 digits"},
      {"x@broadcast", ChatUse::message, "bad_request chat: the only broadcast list is status@broadcast"},
      {"a-b@g.us", ChatUse::message, "bad_request chat: a group id is 1 to 20 digits, or two such runs joined by \"-\""},
      {"1@a@b", ChatUse::message, "bad_request chat: not an address (user@server)"},
  };
  for (const auto& c : cases) {
    auto got = parseChat(c.text, c.use);
    ASSERT_FALSE(got) << c.text;
    // The whole text must match, so rewording a refusal in the parser means changing its row here.
    EXPECT_EQ(refusal(got.error()), c.answer);
  }
}

// The second argument of parsePerson is the field name that the refusal repeats, dotted paths such
// as "target.sender" included.
TEST(Address, PersonsAreUsersLIDsOrBots) {
  EXPECT_EQ(parsePerson("4915122:3@s.whatsapp.net", "sender").value().toString(), "4915122@s.whatsapp.net");
  EXPECT_EQ(parsePerson("77@lid", "sender").value().toString(), "77@lid");
  EXPECT_EQ(parsePerson("867051314767696@bot", "sender").value().toString(), "867051314767696@bot");
  // The rows also fix which fault wins: "status@broadcast" has no digits either, yet its server is
  // what gets reported, while "x@lid" passes on the server and fails on the user part.
  struct Case {
    std::string text, answer;
  } cases[] = {
      {"120363000000000001@g.us", "bad_request target.sender: not a user, LID or bot address"},
      {"status@broadcast", "bad_request target.sender: not a user, LID or bot address"},
      {"1@newsletter", "bad_request target.sender: not a user, LID or bot address"},
      {"4915122@s.whatsapp.net\r", "bad_request target.sender: has a byte that is not printable ASCII"},
      {"x@lid", "bad_request target.sender: the user part is 1 to 20 digits"},
      {"", "bad_request target.sender: empty"},
  };
  for (const auto& c : cases) {
    auto got = parsePerson(c.text, "target.sender");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(refusal(got.error()), c.answer);
  }
}

}  // namespace
}  // namespace pv::wa
