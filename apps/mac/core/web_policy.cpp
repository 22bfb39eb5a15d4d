/*
 * Answers the web view host's questions by splitting a URL into parts and comparing them with the
 * configured web origin. parseUrl feeds the rest: isAppOrigin checks scheme, host and port,
 * mainFrameMayShow adds about documents, and decideNavigation and decideNewWindow turn those
 * answers into decisions. Text that does not parse makes isAppOrigin, sameOrigin and
 * opensExternally answer false, while isSafePath demands exactly that. Nothing is kept between
 * calls.
 */
#include "apps/mac/core/web_policy.hpp"

#include "common/encoding.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "apps/mac/core/app_config.hpp"
#include "common/json_writer.hpp"

namespace postvine {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: a plain char above 127 could reach tolower as a negative
  // int, which is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// One pass, so decoded output is not decoded again: "%2F" gives 2 * 16 + 15 = 47, a slash, and
// "%2541" gives "%41". A "%" without two hex digits after it stays as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = pv::hexDigitValue(s[i + 1]), l = pv::hexDigitValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Folds 443 into 0, so a frame that reports 0 matches an origin configured with 443. This holds
// for https alone; both callers check the scheme first.
int effectivePort(int port) { return port == 443 ? 0 : port; }

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  Url u;
  u.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query because it may hold a "?" itself: "a?b#c?d" has the
  // query "b" and the fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t portColon = authority.rfind(':');
    // A colon with a "]" after it lies inside an IPv6 address. "[::1]" therefore has no port,
    // while "[::1]:8080" splits at the last colon.
    if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
      std::string_view digits = authority.substr(portColon + 1);
      authority = authority.substr(0, portColon);
      if (!digits.empty()) {
        int p = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
        // from_chars stops at the first character it can't use, so the end check is what refuses
        // "80x". It also accepts a minus sign, hence the lower bound.
        if (ec != std::errc() || end != digits.data() + digits.size() || p < 0 || p > 65535) return std::nullopt;
        u.port = p;
      }
    }
    u.host = lower(authority);
  } else {
    u.path = std::string(rest);
  }
  return u;
}

std::optional<std::string> queryItem(const Url& url, std::string_view name) {
  std::string_view q = url.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = item.find('=');
    // Names are decoded before comparison, so "%61=1" answers to "a". An item without "=" yields
    // an empty text, which differs from the nullopt for a missing name.
    if (percentDecode(item.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
  }
  return std::nullopt;
}

bool isTrusted(const FrameInfo& f) {
  const auto& origin = AppConfig::webOrigin();
  return f.isMainFrame && f.protocol == "https" && lower(f.host) == lower(origin.host) &&
         effectivePort(f.port) == effectivePort(origin.port);
}

bool isAppOrigin(std::string_view text) {
  auto u = parseUrl(text);
  if (!u || u->scheme != "https") return false;
  const auto& origin = AppConfig::webOrigin();
  // parseUrl reports an unwritten port as -1, which must become 0 before it can equal a folded
  // 443.
  return u->host == lower(origin.host) && effectivePort(u->port < 0 ? 0 : u->port) == effectivePort(origin.port);
}

bool isSafePath(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  // Browsers read a backslash in an https URL as a slash, so "/\host" would act like the "//host"
  // refused above.
  if (path.find('\\') != std::string_view::npos) return false;
  // A reference that begins with "/" cannot start with a scheme; the check stays for clarity.
  return !parseUrl(path).has_value();
}

bool opensExternally(std::string_view text) {
  auto u = parseUrl(text);
  if (!u) return false;
  static constexpr std::string_view schemes[] = {"http", "https", "mailto", "tel", "sms", "facetime"};
  return std::find(std::begin(schemes), std::end(schemes), u->scheme) != std::end(schemes);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = parseUrl(a), ub = parseUrl(b);
  if (!ua || !ub) return false;
  auto port = [](const Url& u) { return u.port >= 0 ? u.port : u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : -1; };
  return ua->scheme == ub->scheme && ua->host == ub->host && port(*ua) == port(*ub);
}

bool mainFrameMayShow(std::string_view url) {
  // "Exactly" about: the scheme as written, not lower-cased.
  return isAppOrigin(url) || (parseUrl(url) && url.substr(0, url.find(':')) == "about");
}

NavigationDecision decideNavigation(const NavigationRequest& r) {
  if (!r.url) return NavigationDecision::cancel;
  // Downloads are decided before the target is looked at, so one from a foreign address is not
  // sent to an outside application.
  if (r.wantsDownload) return NavigationDecision::download;
  if (r.target == NavigationTarget::mainFrame) {
    return mainFrameMayShow(*r.url) ? NavigationDecision::allow : NavigationDecision::openExternallyAndCancel;
  }
  auto u = parseUrl(*r.url);
  // "Exactly" data/blob: the scheme as written, not lower-cased.
  std::string_view scheme = std::string_view(*r.url).substr(0, r.url->find(':'));
  // Outside the main frame only clicked links are held back; a subframe's own loads pass. A
  // clicked https link there opens externally even when it points at the app origin.
  if (r.kind != NavigationKind::linkActivated) return NavigationDecision::allow;
  if (u && (scheme == "about" || scheme == "data" || scheme == "blob")) return NavigationDecision::allow;
  return NavigationDecision::openExternallyAndCancel;
}

NewWindowDecision decideNewWindow(const std::optional<std::string>& url) {
  if (!url) return NewWindowDecision::nothing;
  return isAppOrigin(*url) ? NewWindowDecision::loadInThisView : NewWindowDecision::openExternally;
}

std::filesystem::path downloadDestination(const std::filesystem::path& downloads, std::string_view suggested,
                                          const std::function<bool(const std::filesystem::path&)>& exists) {
  std::string name(suggested);
  while (!name.empty() && (name.back() == '/')) name.pop_back();
  // Only the last component survives, so "../../x.txt" becomes "x.txt" and cannot leave the
  // folder. The leading-dot test below turns ".." into "Download".
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name.front() == '.') name = "Download";
  std::string base = name, ext;
  // The counter goes before the last dot: "report.tar.gz" is retried as "report.tar 2.gz", and a
  // name without a dot gets it at the end.
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  auto candidate = downloads / name;
  for (int n = 2; exists(candidate); ++n) {
    candidate = downloads / (base + " " + std::to_string(n) + (ext.empty() ? "" : "." + ext));
  }
  return candidate;
}

// The path enters the script as a JSON string literal, which keeps its quotes from ending the
// string. pushState fires no popstate by itself, so the event is dispatched by hand for listeners
// to notice the new path.
std::string pushStateScript(std::string_view path) {
  std::string literal;
  pv::json::appendString(literal, path, {});
  return "history.pushState(null, '', " + literal + "); dispatchEvent(new PopStateEvent('popstate'));";
}

}  // namespace postvine
