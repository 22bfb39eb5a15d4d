// Client payloads against the byte-level facts of the handshake: the version text and its build
// hash, the big-endian key fields, and fields whose zero value must still be encoded.
#include "tandri/store/payload.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace tandri::store {
namespace {

// BaseClientPayload() and DeviceProps() give references to shared objects that the payload
// builders read, so a change left behind by one test would show up in the payloads of the next.
class PayloadTest : public ::testing::Test {
 protected:
  // The defaults are process-wide; every test leaves them as it found them.
  void SetUp() override {
    // These are full copies, not references, so later changes to the defaults do not reach them.
    savedPayload_ = BaseClientPayload();
    savedProps_ = DeviceProps();
  }
  void TearDown() override {
    BaseClientPayload() = savedPayload_;
    DeviceProps() = savedProps_;
  }

  // Encodes and decodes again, so presence is checked on the wire form.
  static ClientPayload wire(const ClientPayload& p) {
    ClientPayload back;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(back.ParseFromString(p.SerializeAsString()));
    return back;
  }

 private:
  ClientPayload savedPayload_;
  WACompanionReg::DeviceProps savedProps_;
};

TEST_F(PayloadTest, VersionTextAndBuildHash) {
  // The text and the hash are pinned together: a new version number changes both, as well as the
  // three version parts checked in DefaultsCarryTheirZeroValues.
  EXPECT_EQ(waVersion().String(), "2.3000.1054751086");
  EXPECT_EQ(pv::hexEncode(pv::ByteView(waVersionHash())), "b1b08c673da504ec5d6ac88b65e88ac6");
}

TEST_F(PayloadTest, RegistrationPayload) {
  // A different fill letter for each field, so that two fields swapped by the builder would be
  // noticed.
  std::string ident(32, 'I'), spk(32, 'S'), sig(64, 'G');
  auto p = wire(registrationPayload({0x01020304, pv::view(ident), 0xABCDEF, pv::view(spk), pv::view(sig)}));
  const auto& reg = p.devicepairingdata();
  EXPECT_EQ(pv::hexEncode(reg.eregid()), "01020304");
  EXPECT_EQ(pv::hexEncode(reg.ekeytype()), "05");
  EXPECT_EQ(reg.eident(), ident);
  // The signed pre-key id takes three bytes, while the registration id above takes four.
  EXPECT_EQ(pv::hexEncode(reg.eskeyid()), "abcdef");
  EXPECT_EQ(reg.eskeyval(), spk);
  EXPECT_EQ(reg.eskeysig(), sig);
  EXPECT_EQ(reg.buildhash(), std::string(waVersionHash().begin(), waVersionHash().end()));
  // The device properties travel as serialised bytes inside the payload, so they need a parse of
  // their own.
  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "tandri");
  EXPECT_TRUE(props.has_platformtype());  // UNKNOWN (0) is sent, not omitted
  EXPECT_TRUE(props.has_requirefullsync());
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  EXPECT_FALSE(props.historysyncconfig().has_fullsyncdayslimit());

  // Both halves matter: the getter alone would also give false for a field that was never sent.
  EXPECT_TRUE(p.has_passive() && !p.passive());
  EXPECT_TRUE(p.has_pull() && !p.pull());
  // From here on come the fields that only a login carries; a registration must leave them out
  // altogether.
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.has_device());
  EXPECT_FALSE(p.has_lc());
  EXPECT_FALSE(p.has_liddbmigrated());
  // A small id keeps its leading zeros: 1 becomes 000001, not 01. The empty key fields do not stop
  // the payload from being built.
  EXPECT_EQ(pv::hexEncode(registrationPayload({1, {}, 1, {}, {}}).devicepairingdata().eskeyid()), "000001");
}

TEST_F(PayloadTest, DefaultsCarryTheirZeroValues) {
  // The user number is larger than 4294967295, so a cut to 32 bits would show. Device 0 must still
  // be present on the wire.
  auto p = wire(loginPayload(12345678901, 0));
  const auto& ua = p.useragent();
  EXPECT_EQ(ua.platform(), 14);
  EXPECT_TRUE(ua.has_releasechannel());
  EXPECT_TRUE(ua.has_manufacturer());
  EXPECT_EQ(ua.appversion().primary(), 2u);
  EXPECT_EQ(ua.appversion().secondary(), 3000u);
  EXPECT_EQ(ua.appversion().tertiary(), 1054751086u);
  EXPECT_FALSE(ua.appversion().has_quaternary());
  EXPECT_TRUE(p.webinfo().has_websubplatform());
  EXPECT_EQ(p.connecttype(), 1);
  EXPECT_EQ(p.connectreason(), 1);

  EXPECT_EQ(p.username(), 12345678901u);
  EXPECT_TRUE(p.has_device());
  EXPECT_EQ(p.device(), 0u);
  EXPECT_TRUE(p.passive() && p.pull() && p.liddbmigrated());
  EXPECT_EQ(p.lc(), 1);
  EXPECT_FALSE(p.has_devicepairingdata());

  // loginPayload reads the defaults at each call and keeps a changed lc instead of resetting it to
  // 1.
  BaseClientPayload().set_lc(7);
  EXPECT_EQ(loginPayload(1, 2).lc(), 7);
}

TEST_F(PayloadTest, SetOSInfoAndCopiesAreIndependent) {
  SetOSInfo("Postvine", {1, 0, 0});
  DeviceProps().set_platformtype(WACompanionReg::DeviceProps::DESKTOP);
  DeviceProps().set_requirefullsync(true);
  auto a = loginPayload(1, 1);
  EXPECT_EQ(a.useragent().osversion(), "1.0.0");
  EXPECT_EQ(a.useragent().osbuildnumber(), "1.0.0");
  WACompanionReg::DeviceProps props;
  // A value-initialised input is enough here, since only the device properties are looked at.
  ASSERT_TRUE(props.ParseFromString(registrationPayload({}).devicepairingdata().deviceprops()));
  EXPECT_EQ(props.os(), "Postvine");
  EXPECT_EQ(props.version().primary(), 1u);
  EXPECT_EQ(props.platformtype(), WACompanionReg::DeviceProps::DESKTOP);

  // The payload is a copy: changing it must alter neither the defaults nor the next payload built
  // from them.
  a.mutable_useragent()->set_device("changed");
  EXPECT_EQ(loginPayload(1, 1).useragent().device(), "Desktop");
  EXPECT_EQ(BaseClientPayload().useragent().device(), "Desktop");
  // DESKTOP with the user agent platform still at 14 gives 9; with 24 it would give c, as the
  // table in QRClientType shows.
  EXPECT_EQ(qrClientTypeFromDefaults(), "9");
}

TEST_F(PayloadTest, QRClientType) {
  using P = WACompanionReg::DeviceProps;
  // The two DESKTOP rows differ only in the user agent platform, which shows that the code depends
  // on both values and not on the device type alone.
  struct Case { int platformType, uaPlatform; const char* code; } cases[] = {
      {P::CHROME, 14, "1"}, {P::EDGE, 14, "2"}, {P::FIREFOX, 14, "3"}, {P::IE, 14, "4"}, {P::OPERA, 14, "5"},
      {P::SAFARI, 14, "6"}, {P::UWP, 14, "8"}, {P::ANDROID_PHONE, 14, "e"}, {P::DESKTOP, 14, "9"},
      {P::DESKTOP, 24, "c"}, {P::UNKNOWN, 0, "0"},
  };
  for (auto c : cases) {
    // Both values are set in every round, so no row depends on the one before it; TearDown
    // restores the defaults afterwards.
    DeviceProps().set_platformtype(c.platformType);
    BaseClientPayload().mutable_useragent()->set_platform(c.uaPlatform);
    EXPECT_EQ(qrClientTypeFromDefaults(), c.code) << c.platformType << "/" << c.uaPlatform;
  }
}

}  // namespace
}  // namespace tandri::store
