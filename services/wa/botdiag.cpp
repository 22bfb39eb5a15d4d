// Diagnostic log fields for messages from and to AI bots: what the message looked like and
// what the service made of it, so that answers that never show up can be traced.
#include "services/wa/receiver.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/types/events/events.hpp"


namespace pv::wa {

// Puts an underscore before each ASCII capital except one at the start, then lowers it:
// "editedMessage" becomes "edited_message", while "messageID" becomes "message_i_d". The cut to 40
// bytes comes last, so the added underscores count towards it.
std::string snake(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out.substr(0, 40);
}

namespace {
std::string editType(const tandri::MessageInfo& info) {
  return info.MsgBotInfo.EditType.empty() ? "none" : info.MsgBotInfo.EditType.value;
}
}  // namespace

Fields botShape(const tandri::events::Message& evt, const Msg& m, bool kept) {
  Fields f{{"kept", kept},
           {"kind", m.Kind.empty() ? "none" : m.Kind},
           {"has_text", !m.Text.empty()},
           {"bot_edit", editType(evt.Info)},
           {"edit_target", !evt.Info.MsgBotInfo.EditTargetID.empty()},
           {"server", evt.Info.Sender.Server}};
  int64_t count = 0;
  if (evt.Msg) {
    std::vector<const google::protobuf::FieldDescriptor*> set;
    evt.Msg->GetReflection()->ListFields(*evt.Msg, &set);  // in field-number order
    // Only the first six names are logged, but the count below covers the whole set: with eight
    // fields set, the log holds field0 to field5 and fields = 8, which shows that names were left
    // out.
    for (size_t i = 0; i < set.size() && i < 6; ++i) f.emplace_back("field" + std::to_string(i), snake(set[i]->name()));
    count = static_cast<int64_t>(set.size());
  }
  f.emplace_back("fields", count);
  return f;
}

Fields botDiag(const tandri::Context& ctx, Directory& dir, const tandri::MessageInfo& info) {
  const auto& meta = info.MsgMetaInfo;
  bool given = !meta.TargetSender.isEmpty();
  Fields f{{"bot_edit", editType(info)}, {"target_sender", given ? "given" : "own"}};
  selfIDs self = dir.self();
  tandri::JID target = meta.TargetSender;
  // Without a given target sender the own address stands in: the LID when a bot-server address
  // sent the message, otherwise the phone-number address, with the LID as fallback when that one
  // is empty.
  if (!given) {
    target = self.lid;
    if (info.Sender.Server != tandri::BotServer && !self.pn.isEmpty()) target = self.pn;
  }
  std::string secret;
  if (meta.TargetID.empty()) {
    secret = "no_target";
  } else if (target.isEmpty()) {
    secret = "no_own_id";
  } else {
    // The lookup has three outcomes, kept apart here: a failed result, a successful "no" and a
    // successful "yes".
    auto found = dir.HasMessageSecret(ctx, info.Chat, target, meta.TargetID);
    secret = !found ? "lookup_error" : *found ? "found" : "missing";
  }
  f.emplace_back("secret", secret);
  if (!self.lid.isEmpty()) {
    auto pn = dir.GetPNForLID(ctx, self.lid);
    // False covers both a failed lookup and an empty answer. Without an own LID the field is left
    // out altogether.
    f.emplace_back("own_lid_mapped", pn.has_value() && !pn->isEmpty());
  }
  return f;
}

}  // namespace pv::wa
