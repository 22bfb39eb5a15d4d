// The receiving road's byte rules on their own: the padding of decrypted content, the key of
// the decrypted-event buffer, which stored rows are bound to, and the chat whose stanza order the
// handler queue keeps.
#include "tandri/recv_internal.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace tandri {
namespace {

TEST(RecvPadding, UnpadTable) {
  struct Row {
    pv::Bytes in;
    int64_t version;
    std::optional<pv::Bytes> want;  // nullopt: refused
  } rows[] = {
      {{'a', 'b', 3, 3, 3}, 2, pv::Bytes{'a', 'b'}},
      {{'a', 0}, 2, pv::Bytes{'a', 0}},               // a last byte 0 removes nothing
      {{'a', 5, 5, 5}, 2, std::nullopt},              // fewer than five fives
      {{9, 9}, 2, std::nullopt},                      // longer than the text
      {{}, 2, std::nullopt},
      {{'x', 7}, 3, pv::Bytes{'x', 7}},               // version 3 carries no padding
  };
  for (const auto& r : rows) {
    auto got = unpadMessage(r.in, r.version);
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) EXPECT_EQ(*got, *r.want);
  }
  EXPECT_EQ(unpadMessage(pv::Bytes{}, 2).error().message(), "plaintext is empty");
  EXPECT_EQ(unpadMessage(pv::Bytes{'a', 5}, 2).error().message(), "plaintext doesn't have expected padding");
  for (int i = 0; i < 200; ++i) {
    pv::Bytes p = padMessage(pv::view("msg"));
    ASSERT_TRUE(isValidPadding(p));
    ASSERT_GE(p.back(), 1);
    ASSERT_LE(p.back(), 15);
    ASSERT_EQ(p.size(), 3u + p.back());
  }
}

TEST(RecvBufferKey, LayoutAndSeparation) {
  pv::Bytes ct{1, 2, 3};
  std::string manual = std::string("\x01\x02\x03", 3) + '\0' + "senderkey" + '\0' + "123@g.us" + '\0' + "555:2@s.whatsapp.net" + '\0' + '\0';
  CiphertextHash want{};
  SHA256(reinterpret_cast<const uint8_t*>(manual.data()), manual.size(), want.data());
  EXPECT_EQ(ciphertextHash(ct, {"senderkey", "123@g.us", "555:2@s.whatsapp.net"}), want);
  EXPECT_NE(ciphertextHash(ct, {"normal", "555:2@s.whatsapp.net"}), ciphertextHash(ct, {"normal", "555:3@s.whatsapp.net"}));
  EXPECT_NE(ciphertextHash(ct, {"prekey", "555:2@s.whatsapp.net"}), ciphertextHash(ct, {"normal", "555:2@s.whatsapp.net"}));
}

// A person's messages by phone number and by LID are one chat, whichever device sent them; other
// chats keep their address.
TEST(RecvStanzaChat, OnePersonIsOneChatByEitherAddress) {
  struct Row {
    AttrMap attrs;
    std::string want;
  } rows[] = {
      {{{"from", std::string("4915:3@s.whatsapp.net")}}, "4915@s.whatsapp.net"},
      {{{"from", std::string("4915:3@s.whatsapp.net")}, {"sender_lid", std::string("777:3@lid")}}, "777@lid"},
      {{{"from", std::string("777:3@lid")}, {"sender_pn", std::string("4915:3@s.whatsapp.net")}}, "777@lid"},
      {{{"from", std::string("4915@hosted")}, {"sender_lid", std::string("777@hosted.lid")}}, "777@lid"},
      {{{"from", std::string("4915@s.whatsapp.net")}, {"sender_lid", std::string("not an address")}},
       "4915@s.whatsapp.net"},
      // one of the own devices: the chat is its recipient
      {{{"from", std::string("111:2@s.whatsapp.net")},
        {"recipient", std::string("4915@s.whatsapp.net")},
        {"peer_recipient_lid", std::string("777@lid")}},
       "777@lid"},
      {{{"from", std::string("111:2@s.whatsapp.net")},
        {"recipient", std::string("4915@s.whatsapp.net")},
        {"sender_lid", std::string("999@lid")}},
       "4915@s.whatsapp.net"},
      // a group stays the group; its participant's addresses are not the chat
      {{{"from", std::string("1203@g.us")},
        {"participant", std::string("4915:3@s.whatsapp.net")},
        {"participant_lid", std::string("777:3@lid")}},
       "1203@g.us"},
      {{}, ""},
      // as decoded from the wire: the addresses are JID values
      {{{"from", ParseJID("4915:3@s.whatsapp.net").value()}, {"sender_lid", ParseJID("777:3@lid").value()}}, "777@lid"},
      {{{"from", ParseJID("4916:3@s.whatsapp.net").value()}}, "4916@s.whatsapp.net"},
      {{{"from", ParseJID("111:2@s.whatsapp.net").value()}, {"recipient", ParseJID("1203@g.us").value()}}, "1203@g.us"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(stanzaChat(Node{"message", r.attrs, {}}), r.want) << Node{"message", r.attrs, {}}.toString();
  }
}

}  // namespace
}  // namespace tandri
