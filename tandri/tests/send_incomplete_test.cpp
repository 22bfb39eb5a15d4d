// A message to send that lacks a field its schema requires is refused before anything is
// encrypted or sent: the encoding reports the field instead of putting an incomplete record on
// the wire.
#include "tandri/tests/send_fixture.hpp"

namespace tandri::sendtest {
namespace {

TEST_F(SendFixture, MessageWithoutARequiredFieldIsRefused) {
  const JID bob = jid("777000111@lid");
  addUser(bob, {0});
  addUser(ownLID.ToNonAD(), {0, 5});
  connect();

  E2E text;
  text.mutable_extendedtextmessage()->set_text("see https://example.invalid/v");
  auto* card = text.mutable_extendedtextmessage()->add_endcardtiles();
  card->set_username("someone");  // caption, thumbnailImageURL and profilePictureURL unset
  auto r = cli->SendMessage(bg, bob, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to marshal message: proto: required field not set in WAWebProtobufsE2E.Message: "
            "extendedTextMessage.endCardTiles[0].caption, extendedTextMessage.endCardTiles[0].thumbnailImageURL, "
            "extendedTextMessage.endCardTiles[0].profilePictureURL");

  card->set_caption("c");
  card->set_thumbnailimageurl("https://example.invalid/t");
  card->set_profilepictureurl("https://example.invalid/p");
  auto sent = cli->SendMessage(bg, bob, text);
  ASSERT_TRUE(sent) << sent.error().message();
  size_t stanzas = 0;
  for (const auto& rn : server->received()) stanzas += rn.node.Tag == "message";
  EXPECT_EQ(stanzas, 1u) << "only the complete message went out";
}

}  // namespace
}  // namespace tandri::sendtest
