// Profile pictures for the parent: the host rule, the sniffed type, downloads from a loopback
// HTTPS server that stands in for a WhatsApp picture host (a test CA certifies the host name; the
// checks stay on), and the statuses of fetchPicture.
#include "services/wa/lookups.hpp"

#include "tandri/errors.hpp"
#include "testing/feedserver/feed_server.hpp"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

using tandri::JID;

// Needs n of at least 3, since the three marker bytes are written unconditionally. jpeg(10) is
// those bytes and seven 'x': enough to be sniffed as a JPEG, though no decoder would accept it.
std::string jpeg(size_t n) {
  std::string s(n, 'x');
  s[0] = '\xFF';
  s[1] = '\xD8';
  s[2] = '\xFF';
  return s;
}

TEST(Picture, HostRule) {
  // Whether the product's rule takes the URL, and whether the loopback build's rule does.
  struct Case {
    const char* url;
    // `ok` is the answer expected from the one-argument call, `loopbackOK` the one expected when
    // the second argument is true.
    bool ok, loopbackOK;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://pps.whatsapp.net/v/t61/p.jpg?x=1", true, true},
           {"https://whatsapp.net/p", true, true},
           {"https://mmg.whatsapp.net:8443/p", true, true},
           {"http://pps.whatsapp.net/p", false, false},
           {"HTTPS://pps.whatsapp.net/p", false, false},
           {"https://evilwhatsapp.net/p", false, false},
           {"https://pps.whatsapp.net.evil.com/p", false, false},
           {"https://whatsapp.net@evil.com/p", false, false},
           {"https://evil.com/pps.whatsapp.net", false, false},
           {"https://[::1]/p", false, false},
           {"ftp://pps.whatsapp.net/p", false, false},
           {"https://127.0.0.1:8443/pp/loop1.jpg", false, true},
           {"https://127.0.0.1/p", false, true},
           {"http://127.0.0.1:8443/p", false, false},
           {"https://127.0.0.2/p", false, false},
           {"https://127.0.0.1.evil.com/p", false, false},
           {"https://127.0.0.1@evil.com/p", false, false},
           {"https://localhost/p", false, false},
       }) {
    EXPECT_EQ(pictureHostOK(c.url), c.ok) << c.url;
    EXPECT_EQ(pictureHostOK(c.url, true), c.loopbackOK) << c.url;
  }
}

TEST(Picture, SniffedTypes) {
  auto type = [](std::string_view s) { return sniffImageType(pv::view(s)); };
  EXPECT_EQ(type(jpeg(10)), "image/jpeg");
  EXPECT_EQ(type(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  // The explicit length matters: built from the bare literal, the string would end at the first
  // zero byte, after 5 of its 16 bytes, and the "WEBP" tag at offset 8 would be lost.
  EXPECT_EQ(type(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(type("GIF89a......"), "image/gif");
  EXPECT_EQ(type("<html>"), "application/octet-stream");
  // Empty input must yield the fallback type too, without reading a first byte.
  EXPECT_EQ(type(""), "application/octet-stream");
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate names the picture host, so URLs must use that name for verification to pass,
    // even though the server listens locally.
    auto c = tandri::testing::TestCA::make("Picture Test CA", {"pps.whatsapp.net"});
    ASSERT_TRUE(c) << c.error().message();
    ca = *c;
    auto s = postvine::testing::FeedServer::start(ca);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    std::string u = server->url("/");
    port = u.substr(u.rfind(':') + 1);
    port.pop_back();  // the "/"
    http.testExtraCAPEM = ca.caCertPEM;
    // Sends the picture host's name, at this port only, to the local server. The URL keeps the
    // real name, so the host rule and the certificate check both run as they would in production.
    http.testResolve = {"pps.whatsapp.net:" + port + ":127.0.0.1"};
  }
  std::string url(const std::string& path) { return "https://pps.whatsapp.net:" + port + path; }

  tandri::testing::TestCA ca;
  std::unique_ptr<postvine::testing::FeedServer> server;
  std::string port;
  PictureHTTP http;
  const tandri::Context bg = tandri::Context::background();
};

TEST_F(Download, AcceptsOnlySmallImagesFromTheHostAsked) {
  // The limit is inclusive: a body of exactly maxPictureBytes is accepted, and one byte more is
  // refused.
  server->set("/max.jpg", {200, jpeg(maxPictureBytes)});
  server->set("/big.jpg", {200, jpeg(maxPictureBytes + 1)});
  // The sniffer knows GIF, but a download still refuses it: being recognised is not the same as
  // being accepted.
  server->set("/anim.gif", {200, "GIF89a" + std::string(100, 'x')});
  server->set("/empty.jpg", {200, ""});
  // This and the next answer carry a valid JPEG body, so only the status can be the reason for
  // refusing them.
  server->set("/moved.jpg", {302, jpeg(100)});
  server->set("/gone.jpg", {404, jpeg(100)});

  auto max = downloadPicture(bg, url("/max.jpg"), http);
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_EQ(max->first.size(), maxPictureBytes);
  EXPECT_EQ(max->second, "image/jpeg");
  for (const char* path : {"/big.jpg", "/anim.gif", "/empty.jpg", "/moved.jpg", "/gone.jpg"}) {
    auto r = downloadPicture(bg, url(path), http);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(pv::is(r.error(), errPictureDownload)) << path;
  }
  // Counted after the five refused downloads, so that the comparison below covers just the two
  // URLs that must not reach the server.
  int asked = server->requests();
  // Refused before any request: a plain http URL and a host outside the network domain (the
  // loopback address too, under the default settings).
  EXPECT_FALSE(downloadPicture(bg, "http://pps.whatsapp.net:" + port + "/max.jpg", http));
  EXPECT_FALSE(downloadPicture(bg, server->url("/max.jpg"), http));
  EXPECT_EQ(server->requests(), asked);

  // Without the test CA the stand-in host is not trusted: certificate checks are on.
  PictureHTTP strict = http;
  // The copy keeps the name mapping, so it still aims at the same server; the missing CA is the
  // one difference from the download that succeeded above.
  strict.testExtraCAPEM.clear();
  EXPECT_FALSE(downloadPicture(bg, url("/max.jpg"), strict));

  // The loopback build's setting: the same server by its loopback address.
  PictureHTTP loopback = http;
  loopback.testLoopbackHost = true;
  // Counted afresh, so the result does not depend on whether the failed attempt just above was
  // counted as a request.
  const int before = server->requests();
  auto direct = downloadPicture(bg, server->url("/max.jpg"), loopback);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->first.size(), maxPictureBytes);
  EXPECT_EQ(server->requests(), before + 1);
}

TEST_F(Download, FetchPictureStatuses) {
  server->set("/p.png", {200, std::string("\x89PNG\r\n\x1a\n", 8) + "data"});
  struct Case {
    const char* name;
    // Holds one of three things: an error, a picture's info, or a successful null pointer, which
    // stands for "unchanged".
    pv::Result<std::shared_ptr<const tandri::ProfilePictureInfo>> answer;
    std::string known;
    std::string status, id, mime;
  };
  auto info = [&](std::string id, std::string u) {
    auto p = std::make_shared<tandri::ProfilePictureInfo>();
    p->ID = std::move(id);
    p->URL = std::move(u);
    return std::shared_ptr<const tandri::ProfilePictureInfo>(p);
  };
  std::vector<Case> cases;
  // The not-set error arrives wrapped around another one, so it has to be matched through the
  // wrapping. It becomes the status "none", not a failure of fetchPicture.
  cases.push_back({"not set", pv::fail(tandri::wrapIQError(tandri::ErrProfilePictureNotSet, tandri::ErrIQNotFound)), "", "none", "", ""});
  // The known id "K" is not carried over: a hidden picture is reported with an empty id.
  cases.push_back({"hidden", pv::fail(tandri::ErrProfilePictureUnauthorized), "K", "hidden", "", ""});
  cases.push_back({"unchanged answer with a known id", std::shared_ptr<const tandri::ProfilePictureInfo>(), "K", "unchanged", "K", ""});
  cases.push_back({"unchanged answer without one", std::shared_ptr<const tandri::ProfilePictureInfo>(), "", "none", "", ""});
  // The URL would be refused, so a download attempt would show.
  cases.push_back({"same id: no download", info("K", "http://nowhere/"), "K", "unchanged", "K", ""});
  // The one case that downloads: the id "N" differs from the known "K", and the MIME type comes
  // from the served bytes.
  cases.push_back({"new picture", info("N", url("/p.png")), "K", "set", "N", "image/png"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandri::GetProfilePictureParams seen;
    pictureGetter get = [&](const tandri::Context&, const JID&, const tandri::GetProfilePictureParams& p) {
      // Keeps the parameters fetchPicture passed, so that they can be checked after the call.
      seen = p;
      return c.answer;
    };
    auto pic = fetchPicture(bg, get, tandri::ParseJID("5550001@s.whatsapp.net").value(), c.known, http);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_TRUE(seen.Preview);
    // The caller's known id is handed on as it is, including when it is empty.
    EXPECT_EQ(seen.ExistingID, c.known);
    EXPECT_EQ(pic->status, c.status);
    EXPECT_EQ(pic->id, c.id);
    EXPECT_EQ(pic->mime, c.mime);
    // Picture bytes are present exactly when the status is "set".
    EXPECT_EQ(pic->data.empty(), c.status != "set");
  }
  // A time-out says nothing about the picture, so unlike the not-set and unauthorized errors it is
  // not turned into a status: the caller gets the error itself.
  pictureGetter failing = [](const tandri::Context&, const JID&, const tandri::GetProfilePictureParams&)
      -> pv::Result<std::shared_ptr<const tandri::ProfilePictureInfo>> { return pv::fail(tandri::ErrIQTimedOut); };
  auto err = fetchPicture(bg, failing, tandri::ParseJID("1@g.us").value(), "", http);
  ASSERT_FALSE(err);
  EXPECT_TRUE(pv::is(err.error(), tandri::ErrIQTimedOut));
}

}  // namespace
}  // namespace pv::wa
