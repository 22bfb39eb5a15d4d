/*
 * Builds the client payloads sent when a device registers and when it logs in. Two process-wide
 * objects, the base payload and the device properties, are made with defaults on first use and can
 * then be changed through the references returned for them. Both payload builders copy the base
 * and add their own fields, so a change to the defaults shows only in payloads built after it. The
 * registration form also embeds the encoded device properties, and the QR client type is worked
 * out from the same two objects.
 */
#include "tandri/store/payload.hpp"

#include <openssl/evp.h>

#include "common/format.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri::store {
namespace {

namespace wa6 = WAWebProtobufsWa6;
using Props = WACompanionReg::DeviceProps;

constexpr int kPlatformWeb = 14, kPlatformMacOS = 24;
constexpr int kReleaseChannelRelease = 0, kWebSubPlatformBrowser = 0;
constexpr int kConnectWifiUnknown = 1, kConnectUserActivated = 1;
constexpr uint8_t kKeyTypeDjb = 5;

ClientPayload makeBase() {
  ClientPayload p;
  auto* ua = p.mutable_useragent();
  ua->set_platform(kPlatformWeb);
  ua->set_releasechannel(kReleaseChannelRelease);
  *ua->mutable_appversion() = waVersion().ProtoAppVersion();
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("0.1");
  ua->set_manufacturer("");
  ua->set_device("Desktop");
  ua->set_osbuildnumber("0.1");
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("US");
  p.mutable_webinfo()->set_websubplatform(kWebSubPlatformBrowser);
  p.set_connecttype(kConnectWifiUnknown);
  p.set_connectreason(kConnectUserActivated);
  return p;
}

Props makeProps() {
  Props d;
  d.set_os("tandri");
  d.mutable_version()->set_primary(0);
  d.mutable_version()->set_secondary(1);
  d.mutable_version()->set_tertiary(0);
  // UNKNOWN matches no case of the first switch in qrClientTypeFromDefaults, so with these
  // defaults the user agent's platform decides the code.
  d.set_platformtype(Props::UNKNOWN);
  d.set_requirefullsync(false);
  auto* h = d.mutable_historysyncconfig();
  h->set_storagequotamb(10240);
  h->set_thumbnailsyncdayslimit(60);
  h->set_inlineinitialpayloadine2eemsg(true);
  h->set_supportcallloghistory(true);
  h->set_supportbotuseragentchathistory(true);
  h->set_supportcagreactionsandpolls(true);
  h->set_supportbizhostedmsg(true);
  h->set_supportrecentsyncchunkmessagecounttuning(true);
  h->set_supporthostedgroupmsg(true);
  h->set_supportfbidbotchathistory(true);
  h->set_supportmessageassociation(true);
  h->set_supportgrouphistory(true);
  h->set_supportmanushistory(true);
  h->set_supporthatchhistory(true);
  return d;
}

std::string bigEndian(uint32_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  // Fills from the last byte backwards, taking the low byte of v each time. With n = 3, 0x010203
  // becomes 01 02 03; bits above the n bytes are dropped without an error.
  for (int i = n - 1; i >= 0; i--, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::string str(pv::ByteView b) { return std::string(pv::text(b)); }

}  // namespace

std::string WAVersionContainer::String() const { return pv::format("%d.%d.%d", Primary, Secondary, Tertiary); }

std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  std::array<uint8_t, 16> out{};
  std::string s = String();
  unsigned n = 0;
  // MD5 yields 16 bytes, exactly the size of out. The digest covers the dotted text without a
  // terminating zero; n only receives the length.
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

ClientPayload::UserAgent::AppVersion WAVersionContainer::ProtoAppVersion() const {
  ClientPayload::UserAgent::AppVersion v;
  v.set_primary(Primary);
  v.set_secondary(Secondary);
  v.set_tertiary(Tertiary);
  return v;
}

const WAVersionContainer& waVersion() {
  // The text form, the hash and the protobuf version are all derived from this one value, so
  // changing it here keeps them in step.
  static const WAVersionContainer v{2, 3000, 1054751086};
  return v;
}

const std::array<uint8_t, 16>& waVersionHash() {
  static const auto h = waVersion().Hash();
  return h;
}

ClientPayload& BaseClientPayload() {
  // Built on the first call, and C++ makes that step thread-safe. Later writes through the
  // returned reference have no lock, which is why they must come before any concurrent reader.
  static ClientPayload p = makeBase();
  return p;
}

WACompanionReg::DeviceProps& DeviceProps() {
  static Props d = makeProps();
  return d;
}

void SetOSInfo(std::string_view name, std::array<uint32_t, 3> version) {
  auto& d = DeviceProps();
  d.set_os(std::string(name));
  d.mutable_version()->set_primary(version[0]);
  d.mutable_version()->set_secondary(version[1]);
  d.mutable_version()->set_tertiary(version[2]);
  // The same text goes into both user agent fields, while the device properties keep the three
  // numbers apart: {1, 2, 3} gives "1.2.3".
  std::string text = pv::format("%d.%d.%d", version[0], version[1], version[2]);
  BaseClientPayload().mutable_useragent()->set_osversion(text);
  BaseClientPayload().mutable_useragent()->set_osbuildnumber(text);
}

ClientPayload registrationPayload(const RegistrationKeys& k) {
  ClientPayload p = BaseClientPayload();
  auto* reg = p.mutable_devicepairingdata();
  reg->set_eregid(bigEndian(k.registrationID, 4));
  reg->set_ekeytype(std::string(1, static_cast<char>(kKeyTypeDjb)));
  reg->set_eident(str(k.identityPublic));
  // Three bytes here against four for the registration ID: a key ID of 5 is sent as 00 00 05.
  reg->set_eskeyid(bigEndian(k.signedPreKeyID, 3));
  reg->set_eskeyval(str(k.signedPreKeyPublic));
  reg->set_eskeysig(str(k.signedPreKeySignature));
  const auto& hash = waVersionHash();
  reg->set_buildhash(std::string(hash.begin(), hash.end()));
  // An encoding failure leaves deviceProps empty; the record has no required field.
  if (auto props = proto::encode(DeviceProps())) reg->set_deviceprops(std::string(pv::text(*props)));
  // Login sets these two flags to true. They are written explicitly in both forms, so a value left
  // in the defaults has no effect.
  p.set_passive(false);
  p.set_pull(false);
  return p;
}

ClientPayload loginPayload(uint64_t username, uint32_t device) {
  ClientPayload p = BaseClientPayload();
  p.set_username(username);
  p.set_device(device);
  p.set_passive(true);
  p.set_pull(true);
  p.set_liddbmigrated(true);
  // Keeps a value already set in the defaults and fills in 1 only when there is none.
  if (!p.has_lc()) p.set_lc(1);
  return p;
}

// A listed platform type in the device properties takes precedence; the user agent's platform is
// consulted only for the others. With the defaults above, that second step gives "9".
std::string qrClientTypeFromDefaults() {
  switch (DeviceProps().platformtype()) {
    case Props::CHROME: return "1";
    case Props::EDGE: return "2";
    case Props::FIREFOX: return "3";
    case Props::IE: return "4";
    case Props::OPERA: return "5";
    case Props::SAFARI: return "6";
    case Props::UWP: return "8";
    case Props::ANDROID_PHONE: return "e";
    default: break;
  }
  switch (BaseClientPayload().useragent().platform()) {
    case kPlatformWeb: return "9";
    case kPlatformMacOS: return "c";
    default: return "0";
  }
}

}  // namespace tandri::store
