/*
 * Runs one save of the recovery kit from fetch to wipe, and formats long dates through ICU. Both
 * public saves pass through `once`, which holds the busy flag around the chosen body; the body
 * fills `kit_` through `fetchKit`, hands out a view of it, clears it, and reports success through
 * `markSaved`. The kit is cleared as soon as its receiver is done, before the agent is called
 * again.
 */
#include "apps/mac/core/recovery_kit.hpp"

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/setup_error.hpp"

namespace postvine {
namespace {

// The reply is ours: its "kit" text is the copy of the secret that this code can reach (what the
// socket's reader held is out of its reach), so it is wiped in place.
void wipeReplyKit(Dict& reply) {
  auto it = reply.find("kit");
  if (it == reply.end()) return;
  // Wiped before the erase, since erasing alone would free the memory with the text still in it.
  if (auto* s = it->second.get<std::string>()) pv::wipe(const_cast<std::string&>(*s));
  reply.erase(it);
}

}  // namespace

Task<pv::Status> RecoveryKit::fetchKit() {
  kit_.clear();
  auto reply = co_await ports_.socket->call("recovery.kit");
  if (!reply) co_return pv::fail(reply.error());
  auto it = reply->find("kit");
  const std::string* text = it == reply->end() ? nullptr : it->second.get<std::string>();
  // Decided before the reply is wiped, because `text` points into the reply and must not be used
  // after that. A missing, non-text or empty "kit" ends as "kit_unavailable".
  bool ok = text && !text->empty();
  if (ok) kit_ = pv::SecureBytes(std::string_view(*text));
  wipeReplyKit(*reply);
  if (!ok) co_return pv::fail(setupError("kit_unavailable", "The recovery kit isn't available."));
  co_return pv::Status{};
}

// Called only once the kit has reached its destination, so the result says saved even if the
// notice fails; the flag then keeps the notice owed.
Task<Dict> RecoveryKit::markSaved(std::string to) {
  kit_.clear();
  auto delivered = co_await ports_.socket->call("recovery.saved");
  if (delivered) {
    (void)ports_.defaults->remove(confirmPendingKey);
  } else {
    (void)ports_.defaults->set(confirmPendingKey, true);
    Log::app().error("recovery.saved not delivered; will retry");
  }
  co_return Dict{{"saved", true}, {"to", std::move(to)}};
}

Task<ActionResult> RecoveryKit::once(Task<ActionResult> (RecoveryKit::*body)()) {
  if (busy_) co_return pv::fail(setupError("busy", "The recovery kit is already being saved."));
  // Set before the first wait, so a second save that starts while this one is suspended is
  // refused.
  busy_ = true;
  ActionResult result = co_await (this->*body)();
  kit_.clear();
  busy_ = false;
  co_return result;
}

Task<ActionResult> RecoveryKit::savePDF() {
  return once(&RecoveryKit::saveOnce);
}

Task<ActionResult> RecoveryKit::saveToPasswords() {
  return once(&RecoveryKit::storeOnce);
}

Task<ActionResult> RecoveryKit::storeOnce() {
  pv::Status fetched = co_await fetchKit();
  if (!fetched) co_return pv::fail(fetched.error());
  auto stored = co_await ports_.passwords->store(kit_.view());
  kit_.clear();
  if (!stored) co_return pv::fail(stored.error());
  // A dismissed prompt stored nothing, so the agent gets no "recovery.saved".
  if (*stored == KitPasswordStore::Outcome::dismissed) co_return Any(Dict{{"saved", false}});
  Dict saved = co_await markSaved("passwords");
  co_return Any(std::move(saved));
}

Task<ActionResult> RecoveryKit::saveOnce() {
  std::optional<std::filesystem::path> file = co_await ports_.panel->choose(suggestedFileName);
  if (!file) co_return Any(Dict{{"saved", false}});
  pv::Status fetched = co_await fetchKit();
  if (!fetched) co_return pv::fail(fetched.error());
  bool written = ports_.writer->writePDF(kit_.view(), *file);
  kit_.clear();
  if (!written) co_return pv::fail(setupError("pdf_failed", "The PDF couldn't be saved there."));
  Dict saved = co_await markSaved("pdf");
  co_return Any(std::move(saved));
}

}  // namespace postvine

#include <unicode/udat.h>
#include <unicode/ustring.h>

namespace postvine {

// The day is taken in ICU's default time zone. Any ICU failure, including a date longer than the
// 128-unit buffer, gives an empty string.
std::string longDate(std::chrono::system_clock::time_point when, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* f = udat_open(UDAT_NONE, UDAT_LONG, locale.empty() ? nullptr : locale.c_str(), nullptr, 0, nullptr, 0, &status);
  if (U_FAILURE(status)) return "";
  UChar buf[128];
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  int32_t n = udat_format(f, static_cast<UDate>(ms), buf, 128, nullptr, &status);
  udat_close(f);
  if (U_FAILURE(status)) return "";
  // Large enough for a full buffer: a UTF-16 unit needs at most 3 bytes in UTF-8, so 128 units
  // take at most 384.
  char out[512];
  int32_t len = 0;
  u_strToUTF8(out, sizeof out, &len, buf, n, &status);
  return U_FAILURE(status) ? "" : std::string(out, static_cast<size_t>(len));
}

}  // namespace postvine
