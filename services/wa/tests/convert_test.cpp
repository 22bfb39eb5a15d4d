// Message conversion: every kind and keep rule, compared as the exact record text the stream
// carries.
#include "services/wa/convert.hpp"
#include "services/wa/tests/received.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace pv::wa {
namespace {

using test::Content;
using test::message;
using E = tandri::events::Message;
using Proto = WAWebProtobufsE2E::ProtocolMessage;

// The base fields of the test message, up to and including "pushName".
const std::string P =
    R"({"id":"ID1","chat":"4915111@s.whatsapp.net","sender":"4915111@s.whatsapp.net","fromMe":false,"isGroup":false,)"
    R"("ts":1700000000123,"pushName":"Ann",)";

// Builds n copies of s, so n counts characters when s holds one: 301 copies of the two-byte
// "\xC3\xA9" are 301 code points but 602 bytes. Zero or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Fills the key that reactions, revokes and edits use to point at another message. An empty
// participant leaves that field unset, which is why targets such as {"id":"T1"} carry no sender. A
// false fromMe is set on the key but likewise does not show in the expected target.
void key(WACommon::MessageKey* k, const std::string& id, const std::string& participant = "", bool fromMe = false) {
  k->set_id(id);
  if (!participant.empty()) k->set_participant(participant);
  k->set_fromme(fromMe);
}

// One table row: fill builds the message content, adjust then changes the event around it, and
// either may be null. keep is the second result of convert; a row with keep false still has its
// record text compared.
struct Case {
  const char* name;
  std::function<void(Content&)> fill;
  std::function<void(E&)> adjust;
  bool keep;
  // A row needs the full form when it changes a base field, such as the chat or the time, since P
  // fixes those.
  std::string json;  // after the base fields P, unless it starts with "{"
};

// The comparison is on exact text, so the order of the fields and the absence of unset ones are
// part of what each row checks. A new field in the encoder changes these strings wherever it is
// written.
TEST(Convert, EveryKindAndKeepRule) {
  // Four bytes that open a JPEG file. In base64 they are "/9j/4A==", the thumb text the first
  // preview row expects.
  const std::string jpeg4("\xFF\xD8\xFF\xE0", 4);
  // The rows marked [&] hold a reference to jpeg4, so it has to be declared before the table and
  // outlive the loop that runs them.
  const Case cases[] = {
      {"plain text, HTML characters escaped", [](Content& c) { c.set_conversation("a<b>&\u2028"); }, nullptr, true,
       R"("kind":"text","text":"a\u003cb\u003e\u0026\u2028"})"},
      {"empty text", [](Content& c) { c.set_conversation(""); }, nullptr, false, R"("kind":"text"})"},
      {"invalid UTF-8 becomes U+FFFD", [](Content& c) { c.set_conversation("x\xFFy"); }, nullptr, true,
       "\"kind\":\"text\",\"text\":\"x\xEF\xBF\xBDy\"}"},
      {"link preview gets a scheme and a JPEG thumbnail",
       [&](Content& c) {
         auto* e = c.mutable_extendedtextmessage();
         e->set_text("see example.com/a");
         e->set_matchedtext(" example.com/a ");
         e->set_title("  Title ");
         e->set_jpegthumbnail(jpeg4);
         e->set_thumbnailwidth(10);
         e->set_thumbnailheight(20);
       },
       nullptr, true,
       R"("kind":"text","text":"see example.com/a","preview":{"url":"https://example.com/a","title":"Title",)"
       R"("thumb":"/9j/4A==","width":10,"height":20}})"},
      {"link preview keeps an upper-case scheme, drops a non-JPEG thumbnail",
       [](Content& c) {
         auto* e = c.mutable_extendedtextmessage();
         e->set_text("t");
         // The scheme is recognised whatever its case, and the address is kept as written. A
         // case-sensitive check would put a second scheme in front of it.
         e->set_matchedtext("HTTP://x.org");
         e->set_description("d");
         // The literal is read as a C string and ends at its first zero byte, so just the two
         // bytes FF D8 reach the field. That is not enough to count as a JPEG here, while the
         // video row further down keeps the three bytes FF D8 01.
         e->set_jpegthumbnail("\xFF\xD8\x00\x00");
         // The width describes the thumbnail, so it has to vanish from the preview together with
         // the dropped picture.
         e->set_thumbnailwidth(10);
       },
       nullptr, true, R"("kind":"text","text":"t","preview":{"url":"HTTP://x.org","description":"d"}})"},
      {"matched text of 2049 bytes gives no preview",
       [](Content& c) {
         auto* e = c.mutable_extendedtextmessage();
         e->set_text("t");
         // The scheme is 8 bytes, and 8 + 2041 = 2049. The address is not shortened to fit: the
         // whole preview goes, its title included, and the message stays as plain text.
         e->set_matchedtext("https://" + std::string(2041, 'a'));
         e->set_title("T");
       },
       nullptr, true, R"("kind":"text","text":"t"})"},
      {"reply: quote, mentions without repeats, mention-all, forwarded",
       [](Content& c) {
         auto* e = c.mutable_extendedtextmessage();
         e->set_text("hey @all");
         auto* ctx = e->mutable_contextinfo();
         ctx->set_stanzaid("Q1");
         // The device part ":2" stays in replyTo but is removed in quote, so the two sender fields
         // of one reply differ on purpose in the expected record.
         ctx->set_participant("4915222:2@s.whatsapp.net");
         ctx->mutable_quotedmessage()->set_conversation("  quoted  ");
         ctx->set_isforwarded(true);
         // Five entries leave two. The second is the first user on device 4 and collapses into the
         // first once the device is removed, the group address and the unreadable "@@" are
         // dropped, and the LID address stays.
         for (const char* m : {"4915333@s.whatsapp.net", "4915333:4@s.whatsapp.net", "1-2@g.us", "@@", "77@lid"})
           ctx->add_mentionedjid(m);
         // This count gives mentionsAll, which stands beside the list of single mentions and does
         // not replace it.
         ctx->set_nonjidmentions(1);
       },
       nullptr, true,
       R"("kind":"text","text":"hey @all","replyTo":{"id":"Q1","sender":"4915222:2@s.whatsapp.net"},)"
       R"("quote":{"id":"Q1","sender":"4915222@s.whatsapp.net","kind":"text","text":"quoted"},"forwarded":true,)"
       R"("mentions":[{"jid":"4915333@s.whatsapp.net"},{"jid":"77@lid"}],"mentionsAll":true})"},
      {"quoted text of 301 code points is cut to 300, quoted file names its file",
       [](Content& c) {
         auto* e = c.mutable_extendedtextmessage();
         e->set_text("t");
         auto* ctx = e->mutable_contextinfo();
         // No participant is set here, so neither replyTo nor quote has a sender, yet the quote is
         // still written from the id and the quoted content.
         ctx->set_stanzaid("Q2");
         auto* doc = ctx->mutable_quotedmessage()->mutable_documentmessage();
         // The cut counts code points, not bytes: 602 bytes go in and 600 come out. A cut at 300
         // bytes would leave just 150 of these characters.
         doc->set_caption(repeat("\xC3\xA9", 301));
         doc->set_filename("a.pdf");
       },
       nullptr, true,
       R"("kind":"text","text":"t","replyTo":{"id":"Q2"},"quote":{"id":"Q2","kind":"file","text":")" +
           repeat("\xC3\xA9", 300) + R"(","fileName":"a.pdf"}})"},
      {"quoted poll: its question as text",
       [](Content& c) {
         auto* ctx = c.mutable_extendedtextmessage()->mutable_contextinfo();
         // The second mutable call returns the same sub-message as the line above, so ctx stays
         // valid while the text is set.
         c.mutable_extendedtextmessage()->set_text("t");
         ctx->set_stanzaid("Q3");
         // A quoted poll question keeps its outer blanks, unlike the quoted conversation text
         // above, which comes out trimmed.
         ctx->mutable_quotedmessage()->mutable_pollcreationmessagev2()->set_name(" Lunch? ");
       },
       nullptr, true, R"("kind":"text","text":"t","replyTo":{"id":"Q3"},"quote":{"id":"Q3","kind":"poll","text":" Lunch? "}})"},
      {"image: caption, blank mime, never a thumbnail",
       [&](Content& c) {
         auto* i = c.mutable_imagemessage();
         i->set_caption("cap");
         // A mime type made of blanks counts as missing and falls back to the default of its kind,
         // image/jpeg for an image.
         i->set_mimetype("  ");
         i->set_filelength(1234);
         i->set_width(640);
         i->set_height(480);
         // These bytes are good enough for a link preview, so their absence from the record shows
         // that images leave the thumbnail out by kind and not because the data was refused.
         i->set_jpegthumbnail(jpeg4);
       },
       nullptr, true,
       R"("kind":"image","text":"cap","media":{"kind":"image","mime":"image/jpeg","bytes":1234,"width":640,"height":480}})"},
      {"video: gif and thumbnail",
       [](Content& c) {
         auto* v = c.mutable_videomessage();
         v->set_mimetype("video/webm");
         v->set_filelength(5);
         v->set_seconds(7);
         v->set_width(1);
         v->set_height(2);
         v->set_gifplayback(true);
         // The explicit length fixes the value at three bytes. FF D8 01 becomes "/9gB" in base64,
         // without padding because three bytes fill four characters exactly.
         v->set_jpegthumbnail(std::string("\xFF\xD8\x01", 3));
       },
       nullptr, true,
       R"("kind":"video","media":{"kind":"video","mime":"video/webm","bytes":5,"seconds":7,"width":1,"height":2,)"
       R"("gif":true,"thumb":"/9gB"}})"},
      {"video thumbnail over 64 KiB is left out",
       [](Content& c) { c.mutable_videomessage()->set_jpegthumbnail("\xFF\xD8" + std::string(65535, 'x')); }, nullptr,
       true, R"("kind":"video","media":{"kind":"video","mime":"video/mp4"}})"},
      {"round video (ptv) is a video without gif",
       [](Content& c) {
         c.mutable_ptvmessage()->set_seconds(3);
         // The flag is set here so that the row proves it is ignored: the same flag on an ordinary
         // video gives "gif":true.
         c.mutable_ptvmessage()->set_gifplayback(true);
       },
       nullptr, true, R"("kind":"video","media":{"kind":"video","mime":"video/mp4","seconds":3}})"},
      {"audio", [](Content& c) { c.mutable_audiomessage()->set_seconds(9); }, nullptr, true,
       R"("kind":"audio","media":{"kind":"audio","mime":"audio/ogg","seconds":9}})"},
      {"voice note",
       [](Content& c) {
         // The ptt flag turns both the record's kind and the media's kind from audio into voice.
         // The mime type keeps its codecs parameter unchanged.
         c.mutable_audiomessage()->set_ptt(true);
         c.mutable_audiomessage()->set_mimetype("audio/ogg; codecs=opus");
       },
       nullptr, true, R"("kind":"voice","media":{"kind":"voice","mime":"audio/ogg; codecs=opus"}})"},
      {"document without file name is named by its title",
       [](Content& c) {
         // A blank file name is treated like a missing one, so the title takes its place in
         // "name".
         c.mutable_documentmessage()->set_filename(" ");
         c.mutable_documentmessage()->set_title("Report");
         c.mutable_documentmessage()->set_filelength(10);
       },
       nullptr, true, R"("kind":"file","media":{"kind":"file","mime":"application/octet-stream","name":"Report","bytes":10}})"},
      {"sticker", [](Content& c) { c.mutable_stickermessage()->set_filelength(3); }, nullptr, true,
       R"("kind":"sticker","media":{"kind":"sticker","mime":"image/webp","bytes":3}})"},
      {"location: name and address joined and trimmed",
       [](Content& c) {
         auto* l = c.mutable_locationmessage();
         l->set_degreeslatitude(52.52);
         l->set_degreeslongitude(13.405);
         // The parts are joined with ", " before the trim, so just the outer blanks go. " Home "
         // and "Main St 1 " give "Home , Main St 1", with the blank before the comma left in.
         l->set_name(" Home ");
         l->set_address("Main St 1 ");
       },
       nullptr, true, R"("kind":"location","location":{"lat":52.52,"lng":13.405,"label":"Home , Main St 1"}})"},
      {"location: a blank name is left out of the label",
       [](Content& c) {
         // A very small coordinate is written in exponent form as 1e-7, without a padded exponent.
         // The longitude is not set and is still written, as 0, because a location with usable
         // coordinates carries both.
         c.mutable_locationmessage()->set_degreeslatitude(1e-7);
         // A tab counts as blank too. The separator is left out with the name, or the label would
         // start with a comma.
         c.mutable_locationmessage()->set_name("\t");
         c.mutable_locationmessage()->set_address("Main St");
       },
       nullptr, true, R"("kind":"location","location":{"lat":1e-7,"lng":0,"label":"Main St"}})"},
      {"location with blank texts has no label", [](Content& c) { c.mutable_locationmessage()->set_name(" "); }, nullptr,
       true, R"("kind":"location","location":{"lat":0,"lng":0}})"},
      {"live location", [](Content& c) { c.mutable_livelocationmessage()->set_degreeslatitude(-33.5); }, nullptr, true,
       R"("kind":"location","location":{"lat":-33.5,"lng":0,"label":"Live location"}})"},
      // JSON has no form for these: the location stays, its coordinates go (never "lat":null).
      {"location whose latitude is not a number",
       [](Content& c) {
         c.mutable_locationmessage()->set_degreeslatitude(std::nan(""));
         // The longitude is finite and is dropped all the same: one unusable coordinate removes
         // the pair, since half a position has no use. The label is not affected.
         c.mutable_locationmessage()->set_degreeslongitude(13.405);
         c.mutable_locationmessage()->set_name("Home");
       },
       nullptr, true, R"("kind":"location","location":{"label":"Home"}})"},
      {"location whose longitude is infinite",
       [](Content& c) {
         c.mutable_locationmessage()->set_degreeslatitude(52.52);
         // Without a name or an address nothing remains to write, and the record is kept with an
         // empty location object.
         c.mutable_locationmessage()->set_degreeslongitude(-HUGE_VAL);
       },
       nullptr, true, R"("kind":"location","location":{}})"},
      {"live location at an infinite latitude",
       [](Content& c) { c.mutable_livelocationmessage()->set_degreeslatitude(HUGE_VAL); }, nullptr, true,
       R"("kind":"location","location":{"label":"Live location"}})"},
      {"contact",
       [](Content& c) {
         // Name and vcard are independent: the contact list row below sets no vcard, and its
         // record has no such field.
         c.mutable_contactmessage()->set_displayname("Bob");
         c.mutable_contactmessage()->set_vcard("BEGIN:VCARD");
       },
       nullptr, true, R"("kind":"contact","contact":{"name":"Bob","vcard":"BEGIN:VCARD"}})"},
      {"contact list: its first contact",
       [](Content& c) {
         c.mutable_contactsarraymessage()->add_contacts()->set_displayname("Cy");
         // The second contact is there to show that it is ignored; the record has room for one
         // contact.
         c.mutable_contactsarraymessage()->add_contacts()->set_displayname("Di");
       },
       nullptr, true, R"("kind":"contact","contact":{"name":"Cy"}})"},
      {"empty contact list", [](Content& c) { c.mutable_contactsarraymessage()->set_displayname("none"); }, nullptr,
       false, R"("kind":""})"},
      {"poll: options in order, an unnamed one as empty text",
       [](Content& c) {
         auto* p = c.mutable_pollcreationmessagev3();
         p->set_name("Q?");
         p->add_options()->set_optionname("a");
         // An option without a name keeps its place as "". Dropping it would shift the position of
         // the options after it.
         p->add_options();
       },
       nullptr, true, R"("kind":"poll","poll":{"question":"Q?","options":["a",""]}})"},
      {"reaction takes its own time",
       [](Content& c) {
         auto* r = c.mutable_reactionmessage();
         // A target that is an own message is marked with "fromMe":true. The withdrawn reaction
         // below leaves the flag at false, and its target has no such field.
         key(r->mutable_key(), "T1", "4915222@s.whatsapp.net", true);
         r->set_text("\xF0\x9F\x91\x8D");
         // This time replaces the message's own 1700000000123 in "ts", so the row has to spell out
         // the whole record instead of building on P.
         r->set_sendertimestampms(1700000001000);
       },
       nullptr, true,
       "{\"id\":\"ID1\",\"chat\":\"4915111@s.whatsapp.net\",\"sender\":\"4915111@s.whatsapp.net\",\"fromMe\":false,"
       "\"isGroup\":false,\"ts\":1700000001000,\"pushName\":\"Ann\",\"kind\":\"reaction\",\"target\":{\"id\":\"T1\","
       "\"sender\":\"4915222@s.whatsapp.net\",\"fromMe\":true},\"emoji\":\"\xF0\x9F\x91\x8D\"}"},
      {"withdrawn reaction has no emoji", [](Content& c) { key(c.mutable_reactionmessage()->mutable_key(), "T1"); },
       nullptr, true, R"("kind":"reaction","target":{"id":"T1"}})"},
      {"reaction without target id", [](Content& c) { c.mutable_reactionmessage()->set_text("x"); }, nullptr, false,
       R"("kind":"reaction","emoji":"x"})"},
      {"revoke (type unset)", [](Content& c) { key(c.mutable_protocolmessage()->mutable_key(), "T2"); }, nullptr, true,
       R"("kind":"revoke","target":{"id":"T2"}})"},
      {"edit takes the edit's time",
       [](Content& c) {
         auto* pm = c.mutable_protocolmessage();
         pm->set_type(Proto::MESSAGE_EDIT);
         // The edit keeps its own id, ID1, and names the edited message T3 in target, so the two
         // ids must not be mixed up. The new text comes from the edited message inside the
         // protocol message.
         key(pm->mutable_key(), "T3");
         pm->mutable_editedmessage()->set_conversation("new");
         pm->set_timestampms(1700000009999);
       },
       nullptr, true,
       "{\"id\":\"ID1\",\"chat\":\"4915111@s.whatsapp.net\",\"sender\":\"4915111@s.whatsapp.net\",\"fromMe\":false,"
       "\"isGroup\":false,\"ts\":1700000009999,\"pushName\":\"Ann\",\"kind\":\"edit\",\"text\":\"new\","
       "\"target\":{\"id\":\"T3\"}}"},
      {"edit to an empty text is still an edit",
       [](Content& c) {
         // No edited message is set, so there is no text. The target alone is enough to keep the
         // record, while the next row, with a type but no target, is dropped.
         c.mutable_protocolmessage()->set_type(Proto::MESSAGE_EDIT);
         key(c.mutable_protocolmessage()->mutable_key(), "T3");
       },
       nullptr, true, R"("kind":"edit","target":{"id":"T3"}})"},
      {"edit without target",
       [](Content& c) { c.mutable_protocolmessage()->set_type(Proto::MESSAGE_EDIT); }, nullptr, false,
       R"("kind":"edit"})"},
      {"other protocol message (history-sync notification)",
       [](Content& c) { c.mutable_protocolmessage()->set_type(Proto::HISTORY_SYNC_NOTIFICATION); }, nullptr, false,
       R"("kind":""})"},
      {"content of an unknown kind", [](Content& c) { c.mutable_call(); }, nullptr, false, R"("kind":""})"},
      {"broadcast chat (status update)", [](Content& c) { c.set_conversation("s"); },
       [](E& e) { e.Info.Chat = test::jid("status@broadcast"); }, false,
       R"({"id":"ID1","chat":"status@broadcast","sender":"4915111@s.whatsapp.net","fromMe":false,"isGroup":false,)"
       R"("ts":1700000000123,"pushName":"Ann","kind":""})"},
      {"no content", nullptr, nullptr, false, R"("kind":""})"},
      {"view once", [](Content& c) { c.mutable_imagemessage(); }, [](E& e) { e.IsViewOnce = true; }, true,
       R"("kind":"image","media":{"kind":"image","mime":"image/jpeg"},"viewOnce":true})"},
  };
  // The row's name goes with each check, and the EXPECT forms let the loop go on after a failure,
  // so one run reports every failing row.
  for (const Case& c : cases) {
    auto [m, keep] = convert(message(c.fill, c.adjust));
    EXPECT_EQ(keep, c.keep) << c.name;
    // Fragments start with a quotation mark, so a leading brace is enough to tell a whole record
    // from one that needs P in front.
    EXPECT_EQ(encode(m), c.json[0] == '{' ? c.json : P + c.json) << c.name;
    // The comparison works both ways: a record without Media must not carry a content pointer
    // either.
    EXPECT_EQ(m.media != nullptr, m.Media.has_value()) << c.name;  // the content goes with every media record
  }
}

// Addresses: the other-form sender from the message, in a one-to-one chat also as the chat's;
// an own message names its recipient's; a bot's streamed answer keeps its first id; a bot's edit
// replaces its answer.
TEST(Convert, AddressesAndBotAnswers) {
  auto text = [](Content& c) { c.set_conversation("hi"); };
  // Makes the fill function for an edit of the message ANSWER. newText is captured by value
  // because the returned function outlives the argument, and an empty one leaves the edited
  // message unset.
  auto botEdit = [](const std::string& newText) {
    return [newText](Content& c) {
      auto* pm = c.mutable_protocolmessage();
      pm->set_type(Proto::MESSAGE_EDIT);
      key(pm->mutable_key(), "ANSWER");
      if (!newText.empty()) pm->mutable_editedmessage()->set_conversation(newText);
    };
  };
  // Puts the bot's address in both chat and sender. With it the edit becomes a text record under
  // the id ANSWER, while the same kind of edit from a person, in the table above, stays an edit
  // with a target.
  auto fromBot = [](E& e) {
    e.Info.Chat = e.Info.Sender = test::jid("867051314767696@bot");
  };
  const Case cases[] = {
      {"LID sender with phone number", text,
       [](E& e) {
         e.Info.Chat = test::jid("77@lid");
         e.Info.Sender = test::jid("77:5@lid");
         // This one address fills both senderAlt and chatAlt, as the other party is the chat in a
         // one-to-one conversation. Device 5 is removed from it and from the sender.
         e.Info.SenderAlt = test::jid("4915111:5@s.whatsapp.net");
       },
       true,
       R"({"id":"ID1","chat":"77@lid","chatAlt":"4915111@s.whatsapp.net","sender":"77@lid",)"
       R"("senderAlt":"4915111@s.whatsapp.net","fromMe":false,"isGroup":false,"ts":1700000000123,"pushName":"Ann",)"
       R"("kind":"text","text":"hi"})"},
      {"group: no chat alt", text,
       [](E& e) {
         test::inGroup(e);
         // In a group the other address belongs to one member, so it may show up as senderAlt but
         // must not become chatAlt.
         e.Info.SenderAlt = test::jid("77@lid");
       },
       true,
       R"({"id":"ID1","chat":"120363000000000001@g.us","sender":"4915111@s.whatsapp.net","senderAlt":"77@lid",)"
       R"("fromMe":false,"isGroup":true,"ts":1700000000123,"pushName":"Ann","kind":"text","text":"hi"})"},
      {"own message names the recipient's other address", text,
       [](E& e) {
         e.Info.IsFromMe = true;
         // For an own message this is the account's own second address, so chatAlt has to come
         // from RecipientAlt instead: 88:1@lid gives 88@lid.
         e.Info.SenderAlt = test::jid("123456789@lid");
         e.Info.RecipientAlt = test::jid("88:1@lid");
       },
       true,
       R"({"id":"ID1","chat":"4915111@s.whatsapp.net","chatAlt":"88@lid","sender":"4915111@s.whatsapp.net",)"
       R"("senderAlt":"123456789@lid","fromMe":true,"isGroup":false,"ts":1700000000123,"pushName":"Ann",)"
       R"("kind":"text","text":"hi"})"},
      {"streamed bot answer carries the first id", text,
       [](E& e) {
         e.Info.MsgBotInfo.EditType = tandri::EditTypeInner;
         // The target id replaces ID1 as the record's id. The expected text swaps it by cutting
         // the first 12 characters of P, which are {"id":"ID1", with the comma; a change to the
         // start of P needs a new number here.
         e.Info.MsgBotInfo.EditTargetID = "FIRST";
       },
       true, R"({"id":"FIRST",)" + P.substr(12) + R"("kind":"text","text":"hi"})"},
      {"bot replaces its answer", botEdit("better"), fromBot, true,
       R"({"id":"ANSWER","chat":"867051314767696@bot","sender":"867051314767696@bot","fromMe":false,"isGroup":false,)"
       R"("ts":1700000000123,"pushName":"Ann","kind":"text","text":"better"})"},
      {"bot's replacement without text", botEdit(""), fromBot, false,
       R"({"id":"ANSWER","chat":"867051314767696@bot","sender":"867051314767696@bot","fromMe":false,"isGroup":false,)"
       R"("ts":1700000000123,"pushName":"Ann","kind":"text"})"},
  };
  // These rows spell out the whole record, so the text is compared without P.
  for (const Case& c : cases) {
    auto [m, keep] = convert(message(c.fill, c.adjust));
    EXPECT_EQ(keep, c.keep) << c.name;
    EXPECT_EQ(encode(m), c.json) << c.name;
  }
}

// The structured data is used first and the sub-messages are the fallback, taken when the data is
// unset, unreadable or yields no text. The text is checked apart from the rest of the record.
TEST(Convert, RichResponseText) {
  // Makes a fill function that owns copies of its arguments. Empty data leaves the unified
  // response unset, which differs from data that is present but cannot be parsed.
  auto rich = [](const std::string& data, std::vector<std::string> subs) {
    return [data, subs](Content& c) {
      auto* r = c.mutable_richresponsemessage();
      if (!data.empty()) r->mutable_unifiedresponse()->set_data(data);
      for (const auto& s : subs) r->add_submessages()->set_messagetext(s);
    };
  };
  auto section = [](const std::string& primitive) {
    return R"({"view_model":{"__typename":"GenAISingleLayoutViewModel","primitive":)" + primitive + "}}";
  };
  std::string markdown =
      section(R"({"__typename":"GenAIMarkdownTextUXPrimitive","text":"Read {{a}} and {{b}}, {{em}}now{{/em}}",)"
              R"("inline_entities":[{"key":"a","metadata":{"__typename":"GenAIInlineLinkItem","url":"https://x.org",)"
              R"("display_name":"X"}},{"key":"b","metadata":{"__typename":"GenAIDeepLinkItem","text":"the app"}}]})");
  // The two blocks follow each other directly, parted by the newline that ends the first one.
  // Between this section and the markdown the expected text has an empty line.
  std::string code = section(
      R"({"__typename":"GenAICodeUXPrimitive","code_blocks":[{"content":"a = 1\n"},{"content":"b = 2"}]})");
  // A section that parses but gives no text, so the fallback runs: "  one ", "" and "two" are
  // trimmed, the empty one is skipped, and the rest are joined by an empty line.
  std::string thinking = section(R"({"__typename":"GenAIBotThinkingStatusPrimitive","title":"Thinking"})");
  struct {
    const char* name;
    std::function<void(Content&)> fill;
    std::string text;
  } cases[] = {
      {"markdown entities and code", rich(R"({"sections":[)" + markdown + "," + code + "]}", {"ignored"}),
       "Read X (https://x.org) and the app, now\n\na = 1\nb = 2"},
      {"only other primitive kinds: the sub-messages", rich(R"({"sections":[)" + thinking + "]}", {"  one ", "", "two"}),
       "one\n\ntwo"},
      {"unreadable data: the sub-messages", rich("{", {"sub"}), "sub"},
      {"nothing", rich("", {}), ""},
  };
  for (const auto& c : cases) {
    auto [m, keep] = convert(message(c.fill));
    EXPECT_EQ(m.Text, c.text) << c.name;
    // A rich response is kept exactly when some text came out of it.
    EXPECT_EQ(keep, !c.text.empty()) << c.name;
  }
}

// The record's own id is the id of the deleted message, repeated in target. The event has no push
// name, so the record has none.
TEST(Convert, DeleteForMe) {
  tandri::events::DeleteForMe d;
  d.ChatJID = test::jid("120363000000000001@g.us");
  d.SenderJID = test::jid("4915222:4@s.whatsapp.net");
  d.MessageID = "M9";
  d.IsFromMe = false;
  d.Timestamp = tandri::TimePoint(std::chrono::milliseconds(1700000000500));
  auto [m, keep] = deleteForMe(d);
  EXPECT_TRUE(keep);
  EXPECT_EQ(encode(m),
            R"({"id":"M9","chat":"120363000000000001@g.us","sender":"4915222@s.whatsapp.net","fromMe":false,)"
            R"("isGroup":true,"ts":1700000000500,"kind":"delete_me","target":{"id":"M9","sender":"4915222@s.whatsapp.net"}})");

  // The same event is reused as an own message in a one-to-one chat. The base field stays as
  // "sender":"" while the target leaves the sender out and says "fromMe":true.
  d.SenderJID = {};
  d.IsFromMe = true;
  d.ChatJID = test::jid("4915111@s.whatsapp.net");
  EXPECT_EQ(encode(deleteForMe(d).msg),
            R"({"id":"M9","chat":"4915111@s.whatsapp.net","sender":"","fromMe":true,"isGroup":false,)"
            R"("ts":1700000000500,"kind":"delete_me","target":{"id":"M9","fromMe":true}})");
  d.MessageID = "";
  EXPECT_FALSE(deleteForMe(d).keep);
  // The id is restored so that the last check fails for the missing chat alone.
  d.MessageID = "M9";
  d.ChatJID = {};
  EXPECT_FALSE(deleteForMe(d).keep);
}

}  // namespace
}  // namespace pv::wa
