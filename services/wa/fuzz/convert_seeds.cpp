// Seed writer of the conversion target: `convert_fuzz_seeds <dir>` writes one Message per file,
// each twice (encoded, and as its field list), one of each kind the conversion tests cover:
// texts with link previews, quotes and mentions, every media kind with caption and thumbnail,
// locations, contacts (vCards), polls, reactions, edits and revokes, a bot's edit, rich
// responses, and the wrappers around content (ephemeral, view once, sent from another own device).
#include "common/fuzz_seeds.hpp"
#include "services/wa/fuzz/message_fields.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <functional>
#include <string>
#include <vector>

using Content = WAWebProtobufsE2E::Message;
using Proto = WAWebProtobufsE2E::ProtocolMessage;

// Each entry of the table fills one empty message, and the loop below turns every filled message
// into two seeds. The exit code is that of writeSeeds.
int main(int argc, char** argv) {
  // Nine bytes: the four that open a JPEG file, a space and the word "jpeg". It is enough to look
  // like a JPEG by its start, but it does not decode as a picture.
  const std::string jpeg("\xFF\xD8\xFF\xE0 jpeg", 9);
  // Two sections, one of Markdown text and one of code. In the text, {{a}} has an entity with the
  // same key, while {{em}} and {{/em}} have none. The literals are raw, so \n stays a JSON escape;
  // a real line break inside a JSON string would make the document invalid.
  const std::string rich =
      R"({"sections":[{"view_model":{"__typename":"GenAISingleLayoutViewModel","primitive":)"
      R"({"__typename":"GenAIMarkdownTextUXPrimitive","text":"Read {{a}}, {{em}}now{{/em}}","inline_entities":)"
      R"([{"key":"a","metadata":{"__typename":"GenAIInlineLinkItem","url":"https://x.org","display_name":"X"}}]}}},)"
      R"({"view_model":{"__typename":"GenAISingleLayoutViewModel","primitive":{"__typename":"GenAICodeUXPrimitive",)"
      R"("code_blocks":[{"content":"a = 1\n"},{"content":"b = 2"}]}}}]})";
  // The lambdas that capture do so by reference, so jpeg and rich must outlive this table. The
  // first entry mixes markup characters, the line separator U+2028 and the byte 0xFF, which never
  // occurs in valid UTF-8.
  const std::vector<std::function<void(Content&)>> fills = {
      [](Content& c) { c.set_conversation("a<b>&\u2028 x\xFFy"); },
      [&](Content& c) {
        auto* e = c.mutable_extendedtextmessage();
        // The digits after the @ are those of the mentioned address set below, so text and mention
        // list agree; change them together.
        e->set_text("see example.com/a @4915222");
        e->set_matchedtext(" example.com/a ");
        e->set_title("  Title ");
        e->set_description("about it");
        e->set_jpegthumbnail(jpeg);
        e->set_thumbnailwidth(10);
        e->set_thumbnailheight(20);
        auto* ctx = e->mutable_contextinfo();
        ctx->set_stanzaid("QUOTED1");
        ctx->set_participant("4915222@s.whatsapp.net");
        ctx->add_mentionedjid("4915222@s.whatsapp.net");
        ctx->set_nonjidmentions(1);
        ctx->set_isforwarded(true);
        // The quoted poll has a name but no options, so the quote holds content that is not plain
        // text.
        ctx->mutable_quotedmessage()->mutable_pollcreationmessagev3()->set_name("lunch?");
      },
      [&](Content& c) {
        auto* i = c.mutable_imagemessage();
        i->set_caption("pic");
        i->set_mimetype("image/jpeg");
        i->set_width(640);
        i->set_height(480);
        // A declared size only: the message carries no file, just the thumbnail and the fields
        // that describe the media.
        i->set_filelength(1234);
        i->set_jpegthumbnail(jpeg);
        i->set_directpath("/v/t62/x");
        // The key and both hashes are filler of 32 bytes, the length of a SHA-256 digest. Each
        // uses its own letter, so a mix-up of the three would show.
        i->set_mediakey(std::string(32, 'k'));
        i->set_filesha256(std::string(32, 's'));
        i->set_fileencsha256(std::string(32, 'e'));
      },
      [&](Content& c) {
        auto* v = c.mutable_videomessage();
        v->set_mimetype("video/mp4");
        v->set_seconds(12);
        v->set_gifplayback(true);
        v->set_jpegthumbnail(jpeg);
      },
      [](Content& c) { c.mutable_ptvmessage()->set_seconds(3); },
      [](Content& c) {
        c.mutable_audiomessage()->set_ptt(true);
        c.mutable_audiomessage()->set_seconds(4);
      },
      [](Content& c) {
        auto* doc = c.mutable_documentmessage();
        doc->set_filename("r.pdf");
        doc->set_caption(std::string(400, 'c'));
        doc->set_mimetype("application/pdf");
      },
      [](Content& c) { c.mutable_stickermessage()->set_mimetype("image/webp"); },
      [](Content& c) {
        auto* l = c.mutable_locationmessage();
        l->set_degreeslatitude(52.5);
        l->set_degreeslongitude(13.4);
        l->set_name("Cafe");
        l->set_address("Street 1");
      },
      [](Content& c) { c.mutable_livelocationmessage()->set_degreeslatitude(-91); },
      [](Content& c) {
        c.mutable_contactmessage()->set_displayname("Bo");
        // The waid parameter and the printed number hold the same digits, once plain and once with
        // a plus sign and a space.
        c.mutable_contactmessage()->set_vcard(
            "BEGIN:VCARD\nVERSION:3.0\nFN:Bo\nTEL;waid=4915333:+49 15333\nEND:VCARD\n");
      },
      [](Content& c) {
        auto* a = c.mutable_contactsarraymessage();
        a->set_displayname("two");
        // The two contacts complement each other: the first has a vCard and no display name, the
        // second a display name and no vCard.
        a->add_contacts()->set_vcard("BEGIN:VCARD\nFN:A\nEND:VCARD");
        a->add_contacts()->set_displayname("B");
      },
      [](Content& c) {
        auto* p = c.mutable_pollcreationmessage();
        p->set_name("lunch?");
        p->add_options()->set_optionname("yes");
        p->add_options()->set_optionname("no");
        p->set_selectableoptionscount(1);
      },
      [](Content& c) {
        auto* r = c.mutable_reactionmessage();
        r->mutable_key()->set_id("TARGET1");
        // The target is marked as an own message, and its key names no participant.
        r->mutable_key()->set_fromme(true);
        r->set_text("\u2764");
        r->set_sendertimestampms(1700000000000);
      },
      [](Content& c) {
        auto* pm = c.mutable_protocolmessage();
        pm->set_type(Proto::MESSAGE_EDIT);
        pm->mutable_key()->set_id("ANSWER");
        // In milliseconds, and half a second after the 1700000000 s that the fuzz target gives
        // every message, so the edit is later than the message's own time.
        pm->set_timestampms(1700000000500);
        pm->mutable_editedmessage()->set_conversation("better");
      },
      [](Content& c) {
        auto* pm = c.mutable_protocolmessage();
        pm->set_type(Proto::REVOKE);
        pm->mutable_key()->set_id("GONE1");
        // Unlike the key of the edit above, this one also names the participant.
        pm->mutable_key()->set_participant("4915222@s.whatsapp.net");
      },
      [&](Content& c) {
        auto* r = c.mutable_richresponsemessage();
        // Fills both places for an answer's content: the JSON document and, below, a plain
        // submessage whose text is padded with blanks.
        r->mutable_unifiedresponse()->set_data(rich);
        r->add_submessages()->set_messagetext("  one ");
      },
      [](Content& c) { c.mutable_ephemeralmessage()->mutable_message()->set_conversation("wrapped"); },
      [](Content& c) { c.mutable_viewoncemessagev2()->mutable_message()->mutable_imagemessage()->set_caption("once"); },
      [](Content& c) {
        // The same address as the chat of the fuzz target's own-phone message, so the two fit
        // together there.
        c.mutable_devicesentmessage()->set_destinationjid("5550001@s.whatsapp.net");
        c.mutable_devicesentmessage()->mutable_message()->set_conversation("from my phone");
      },
  };
  std::vector<std::string> seeds;
  for (const auto& fill : fills) {
    // A new message for each entry, so that no field of one seed leaks into the next.
    Content c;
    fill(c);
    // The selector must be a char: as the string literal "\0" it would count as empty and add
    // nothing, and the target would then take the first byte of the encoding for the selector.
    seeds.push_back('\0' + c.SerializeAsString());
    seeds.push_back('\1' + pv::wa::fuzz::writeFields(c));
  }
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
