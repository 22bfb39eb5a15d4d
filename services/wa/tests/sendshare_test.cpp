// The message a share becomes, and the shares that make none.
#include "services/wa/sendshare.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pv::wa {
namespace {

// Builds shares with a contact, a location, both or neither and passes them to shareMessage. The
// good ones are written into one reused message, so each must also clear the kind that the one
// before it left there. The bad ones get a fresh message each and must fail with errBadRequest.
Share contact(std::string name, std::string vcard) {
  Share s;
  s.contact = ShareContact{std::move(name), std::move(vcard)};
  return s;
}
// The parameters end with name and accuracy, but ShareLocation takes accuracy before name.
Share location(double lat, double lng, std::string name = "", uint32_t accuracy = 0) {
  Share s;
  s.location = ShareLocation{lat, lng, accuracy, std::move(name)};
  return s;
}

TEST(ShareMessage, ContactAndLocationMessages) {
  WAWebProtobufsE2E::Message m;
  // Leading spaces and lower-case markers are accepted in the vCard, which stays as it is, while
  // the name is trimmed.
  const std::string vcard = "  begin:vcard\nFN:Ann\nend:vcard";
  ASSERT_TRUE(shareMessage(contact("  Ann  ", vcard), m));
  EXPECT_EQ(m.contactmessage().displayname(), "Ann");
  EXPECT_EQ(m.contactmessage().vcard(), vcard);  // sent unchanged
  EXPECT_FALSE(m.has_locationmessage());

  // 90 and -180 are themselves valid; the cases below go just past them.
  ASSERT_TRUE(shareMessage(location(90, -180, " Pier 9 ", 12), m));
  EXPECT_FALSE(m.has_contactmessage());
  EXPECT_EQ(m.locationmessage().degreeslatitude(), 90);
  EXPECT_EQ(m.locationmessage().degreeslongitude(), -180);
  EXPECT_EQ(m.locationmessage().name(), "Pier 9");
  EXPECT_EQ(m.locationmessage().accuracyinmeters(), 12u);

  // 0, 0 is a real place. A name that trims to nothing and an accuracy of 0 are left unset.
  ASSERT_TRUE(shareMessage(location(0, 0, "   "), m));
  EXPECT_FALSE(m.locationmessage().has_name());
  EXPECT_FALSE(m.locationmessage().has_accuracyinmeters());
}

TEST(ShareMessage, SharesThatMakeNoMessage) {
  const std::string card = "BEGIN:VCARD\nEND:VCARD";
  Share both = contact("Ann", card);
  both.location = ShareLocation{1, 2, 0, ""};
  struct Case {
    const char* name;
    Share share;
  } cases[] = {
      {"neither", Share{}},
      {"both", both},
      {"blank name", contact(" \t", card)},
      {"name over 800 bytes", contact(std::string(801, 'n'), card)},
      {"no begin marker", contact("Ann", "FN:Ann\nEND:VCARD")},
      {"no end marker", contact("Ann", "BEGIN:VCARD\nFN:Ann")},
      {"vCard over 8000 bytes", contact("Ann", "BEGIN:VCARD\n" + std::string(8000, 'x') + "END:VCARD")},
      {"latitude past 90", location(90.000001, 0)},
      {"longitude past -180", location(0, -180.000001)},
      {"NaN", location(std::nan(""), 0)},
      {"location name over 800 bytes", location(0, 0, std::string(801, 'n'))},
  };
  // NaN needs care: it compares false with both bounds, so a test for "too small or too large"
  // would let it through.
  for (const auto& c : cases) {
    WAWebProtobufsE2E::Message m;
    auto st = shareMessage(c.share, m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(pv::is(st.error(), errBadRequest)) << c.name;
  }
}

}  // namespace
}  // namespace pv::wa
