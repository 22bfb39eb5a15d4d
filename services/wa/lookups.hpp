// The parent's questions that no event answers: number checks, user resolution, chat facts and
// profile pictures (the waClient actions Check, Resolve, ChatInfo and Picture), and their parts
// that need no client: the picture fetch and download.
//
// Picture downloads: only "https" URLs whose host (port dropped) is the WhatsApp network domain
// or ends in "." + it are fetched; redirects are not followed (a redirect answer is a failure,
// so no other host is ever asked); TLS certificates and host names are always verified against
// the system's trust store; the whole request has 30 s; at most 512 KiB are read, and the bytes
// must sniff (WHATWG MIME Sniffing, first 512 bytes) as JPEG, PNG or WebP. Every failure is
// errPictureDownload.
#pragma once

#include "services/wa/api.hpp"
#include "services/wa/group_cache.hpp"
#include "services/wa/settings.hpp"
#include "tandri/groups.hpp"
#include "tandri/types/user.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pv::wa {

inline constexpr size_t maxPictureBytes = 524288;

// The one client operation the picture fetch needs.
using pictureGetter = std::function<pv::Result<std::shared_ptr<const tandri::ProfilePictureInfo>>(
    const tandri::Context&, const tandri::JID&, const tandri::GetProfilePictureParams&)>;

// The host rule above; `loopback` (PictureHTTP::testLoopbackHost) also lets "https://127.0.0.1"
// with any port through.
bool pictureHostOK(std::string_view url, bool loopback = false);
// The WHATWG sniffed type of an image ("image/jpeg", "image/png", "image/webp", "image/gif", …),
// or "application/octet-stream" when no image pattern matches.
std::string sniffImageType(pv::ByteView data);
// (bytes, media type) of an accepted picture.
pv::Result<std::pair<std::string, std::string>> downloadPicture(const tandri::Context& ctx, const std::string& url,
                                                                const PictureHTTP& http);
pv::Result<Picture> fetchPicture(const tandri::Context& ctx, const pictureGetter& get, const tandri::JID& addr,
                                 const std::string& known, const PictureHTTP& http);

// The facts of a group in a chat answer: announce (always present), topic unless deleted,
// creation time, creator and its phone-number address when the group gives a different one.
void groupFacts(ChatInfo& c, const tandri::GroupInfo& g);

// Names and other-form addresses of people, as the lookups use them. The service's address and
// name resolution provides them; StorePeople is a stand-in over the device store.
class People {
 public:
  struct Person {
    std::string alt, name;
    bool me = false;
  };
  virtual ~People() = default;
  virtual std::string alt(const tandri::Context& ctx, const tandri::JID& j) = 0;
  virtual std::string name(const tandri::Context& ctx, const tandri::JID& j) = 0;
  virtual Person person(const tandri::Context& ctx, const std::string& address, std::string alt, std::string name) = 0;
};

}  // namespace pv::wa
