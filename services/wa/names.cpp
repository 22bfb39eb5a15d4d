/*
 * Completes the people in a Msg with their other address, a name and whether they are the own
 * account. person asks the directory about one address; fromGroup then adds what the participant
 * list knows of a hidden-user address that still has no other form. Mentions and the quoted sender
 * go through both steps, reactions through the second only where it can help, and the chat and
 * sender get just their other address. Texts already in the record win over looked-up ones, except
 * that own reactions lose theirs.
 */
#include "services/wa/names.hpp"

#include "tandri/recv_batch.hpp"

namespace pv::wa {

std::string Names::alt(const tandri::Context& ctx, const tandri::JID& j) {
  tandri::JID user = j.ToNonAD();
  // Starts as a success holding an empty address, so a server of neither kind, such as a group's,
  // ends in empty text below.
  pv::Result<tandri::JID> other = tandri::JID{};
  if (j.Server == tandri::HiddenUserServer) {
    other = dir_.GetPNForLID(ctx, user);
  } else if (j.Server == tandri::DefaultUserServer) {
    other = dir_.GetLIDForPN(ctx, user);
  }
  if (!other || other->Server.empty()) return {};
  return other->ToNonAD().toString();
}

std::string Names::altString(const tandri::Context& ctx, std::string_view address) {
  auto j = tandri::ParseJID(address);
  return j ? alt(ctx, *j) : std::string();
}

std::string Names::name(const tandri::Context& ctx, const tandri::JID& j) {
  auto c = dir_.GetContact(ctx, j.ToNonAD());
  if (!c || !c->Found) return {};
  // The first non-empty name wins: with no FullName or FirstName and a BusinessName of "Shop", the
  // result is "Shop" whatever PushName holds.
  for (const std::string* n : {&c->FullName, &c->FirstName, &c->BusinessName, &c->PushName})
    if (!n->empty()) return *n;
  return {};
}

Names::Person Names::person(const tandri::Context& ctx, const std::string& address, std::string altText,
                            std::string nameText) {
  Person p{std::move(altText), std::move(nameText), false};
  auto j = tandri::ParseJID(address);
  // An address that does not parse keeps the texts passed in, with me false.
  if (!j) return p;
  if (p.alt.empty()) p.alt = alt(ctx, *j);
  if (p.name.empty()) p.name = name(ctx, *j);
  auto a = p.alt.empty() ? pv::Result<tandri::JID>(tandri::JID{}) : tandri::ParseJID(p.alt);
  // The contact may be stored under the other address only, so that one is tried when the first
  // gave no name.
  if (a && !a->isEmpty() && p.name.empty()) p.name = name(ctx, *a);
  selfIDs self = dir_.self();
  p.me = self.is(*j) || (a && self.is(*a));
  return p;
}

Names::Person Names::fromGroup(const tandri::Context& ctx, const std::string& chat, const std::string& address,
                               Person known, bool fetch) {
  auto j = tandri::ParseJID(address);
  // Only a hidden-user address without an alt can gain from the participant list; the rest return
  // before any group lookup.
  if (!j || known.me || !known.alt.empty() || j->Server != tandri::HiddenUserServer) return known;
  known.me = false;
  auto group = tandri::ParseJID(chat);
  if (!group || group->Server != tandri::GroupServer || !groups_ || j->User.empty()) return known;
  // Inside a receive batch nothing may wait (recv_batch.hpp): a lookup that would fetch hands
  // the message back to be handled after the batch, and any other answers from memory.
  if (fetch && tandri::InReceiveBatch()) {
    // Deferral is requested only if the lookup would wait. When it is refused, the work goes on
    // with fetch off.
    if (groups_->wouldWait(*group, true) && tandri::DeferFromReceiveBatch()) return known;
    fetch = false;
  }
  auto [limited, cancel] = ctx.withTimeout(wait_, clock_);
  auto info = groups_->get(limited, *group, fetch, true);
  cancel();
  if (!info || !*info) return known;
  for (const auto& p : (*info)->Participants) {
    // Only the user part is compared, so a device number in the address does not prevent a match.
    if (p.LID.User != j->User && p.PhoneNumber.User != j->User && p.JID.User != j->User) continue;
    if (!p.PhoneNumber.isEmpty()) {
      // Runs person again because the name or the own account may be recognisable only by the
      // phone number just learned.
      known = person(ctx, address, p.PhoneNumber.ToNonAD().toString(), known.name);
    }
    // The participant's display name is the last resort, after the contact store had no name under
    // either address.
    if (known.name.empty()) known.name = p.DisplayName;
    return known;
  }
  return known;
}

Names::Person Names::complete(const tandri::Context& ctx, const Msg& m, const std::string& address, Person known,
                              bool live) {
  Person p = person(ctx, address, std::move(known.alt), std::move(known.name));
  if (m.IsGroup) p = fromGroup(ctx, m.Chat, address, std::move(p), live);
  return p;
}

void Names::fillAlts(const tandri::Context& ctx, Msg& m, bool live) {
  if (!m.IsGroup && m.ChatAlt.empty()) m.ChatAlt = altString(ctx, m.Chat);
  if (m.SenderAlt.empty() && !m.Sender.empty()) m.SenderAlt = altString(ctx, m.Sender);
  fillMentions(ctx, m, live);
}

void Names::fillMentions(const tandri::Context& ctx, Msg& m, bool live) {
  for (auto& mention : m.Mentions) {
    Person p = complete(ctx, m, mention.jid, {mention.alt, mention.name, mention.me}, live);
    mention.alt = std::move(p.alt);
    mention.name = std::move(p.name);
    mention.me = p.me;
  }
  if (m.Quote && !m.Quote->sender.empty()) {
    Person p = complete(ctx, m, m.Quote->sender, {m.Quote->alt, m.Quote->name, m.Quote->me}, live);
    m.Quote->alt = std::move(p.alt);
    m.Quote->name = std::move(p.name);
    m.Quote->me = p.me;
  }
}

void Names::fillReactions(const tandri::Context& ctx, Msg& m) {
  for (auto& r : m.Reactions) {
    if (r.fromMe || r.sender.empty()) continue;
    Person p = person(ctx, r.sender, r.alt, r.name);
    // The false keeps history reactions from fetching group information from the server.
    if (m.IsGroup && !p.me) p = fromGroup(ctx, m.Chat, r.sender, std::move(p), false);
    if (p.me) {
      // An own reaction is marked by fromMe alone: sender, alt and name are emptied, while emoji
      // and time stay.
      r = Reaction{"", "", "", true, std::move(r.emoji), r.ts};
      continue;
    }
    r.alt = std::move(p.alt);
    r.name = std::move(p.name);
  }
}

}  // namespace pv::wa
