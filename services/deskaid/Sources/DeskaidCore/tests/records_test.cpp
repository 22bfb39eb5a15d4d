// JSON lines of the three records (key order, absent members, slash escaping, read-back) and the
// size and rounding rules.
#include "services/deskaid/Sources/DeskaidCore/records.hpp"
#include "services/deskaid/Sources/DeskaidCore/sizes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace deskaid {
namespace {

TEST(RecordsTest, ContactLineSortsKeysEscapesSlashesAndLeavesOutAbsentMembers) {
  ContactRecord c;
  c.id = "A/1";
  c.given = "Zoë";
  c.org = "Acme \"HQ\"";
  c.company = true;
  c.phones = {"+1 555"};
  c.photo = "ab/+";
  EXPECT_EQ(c.jsonLine(),
            "{\"company\":true,\"emails\":[],\"given\":\"Zoë\",\"id\":\"A\\/1\",\"org\":\"Acme \\\"HQ\\\"\","
            "\"phones\":[\"+1 555\"],\"photo\":\"ab\\/+\"}\n");
  ContactRecord bare;
  bare.id = "x";
  EXPECT_EQ(bare.jsonLine(), "{\"emails\":[],\"id\":\"x\",\"phones\":[]}\n");

  auto back = ContactRecord::fromJsonLine(c.jsonLine());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(ContactRecord::fromJsonLine("{\"id\":\"x\",\"phones\":[]}"));  // emails required
  // A member nested a million deep is a wrong type, read without recursion.
  const size_t deep = 1'000'000;
  EXPECT_FALSE(ContactRecord::fromJsonLine("{\"emails\":[],\"id\":\"x\",\"phones\":" + std::string(deep, '[') +
                                           std::string(deep, ']') + "}"));
}

TEST(RecordsTest, PreviewAndPosterLinesKeepSlashes) {
  const pv::Bytes jpeg = {0xff, 0xd8, 0xff, 0xfe};  // base64 "/9j//g==": slashes
  auto p = PdfPreviewRecord::preview(3, 600, 849, jpeg);
  EXPECT_EQ(p.jsonLine(), "{\"height\":849,\"jpeg\":\"/9j//g==\",\"pages\":3,\"width\":600}\n");
  EXPECT_EQ(PdfPreviewRecord::lockedDocument(2).jsonLine(), "{\"locked\":true,\"pages\":2}\n");
  EXPECT_EQ(*PdfPreviewRecord::fromJsonLine(p.jsonLine()), p);
  EXPECT_EQ(PdfPreviewRecord::fromJsonLine("{\"pages\":1}")->pages, 1);
  EXPECT_FALSE(PdfPreviewRecord::fromJsonLine("{\"width\":1}"));

  auto v = VideoPosterRecord::make(1080, 1920, 12.345, jpeg);
  EXPECT_EQ(v.jsonLine(), "{\"height\":1920,\"jpeg\":\"/9j//g==\",\"seconds\":12.35,\"width\":1080}\n");
  EXPECT_EQ(*VideoPosterRecord::fromJsonLine(v.jsonLine()), v);
  auto noDuration = VideoPosterRecord::make(2, 1, std::nullopt, jpeg);
  EXPECT_EQ(noDuration.jsonLine(), "{\"height\":1,\"jpeg\":\"/9j//g==\",\"width\":2}\n");
  EXPECT_FALSE(VideoPosterRecord::fromJsonLine("{\"height\":1,\"width\":2}"));  // jpeg required
  // A read-back text that is no base64 is still written as valid JSON.
  auto odd = *VideoPosterRecord::fromJsonLine("{\"height\":1,\"jpeg\":\"a\\\"b\",\"width\":2}");
  EXPECT_EQ(odd.jsonLine(), "{\"height\":1,\"jpeg\":\"a\\\"b\",\"width\":2}\n");
}

TEST(RecordsTest, SecondsRoundToHundredthsAndNeedAPositiveFiniteDuration) {
  struct Case { double in; std::optional<double> want; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {12.345, 12.35}, {0.004, 0.0}, {0.005, 0.01}, {10, 10.0}, {59.994999, 59.99},
      {0, std::nullopt}, {-1, std::nullopt}, {inf, std::nullopt}, {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(roundedSeconds(c.in), c.want) << c.in;
  // Zero stays a member: only the unrounded duration has to be positive.
  EXPECT_EQ(VideoPosterRecord::make(1, 1, 0.004, {}).jsonLine(), "{\"height\":1,\"jpeg\":\"\",\"seconds\":0,\"width\":1}\n");
}

TEST(SizesTest, PreviewSize) {
  struct Case { double pw, ph; int w; PixelSize want; };
  const Case cases[] = {
      {595, 842, 600, {600, 849}},    // A4 portrait
      {842, 595, 600, {600, 424}},    // A4 landscape
      {100, 1000, 600, {180, 1800}},  // capped at three widths tall
      {100, 300, 64, {64, 192}},      // exactly three widths: not capped
      {0, 842, 600, {600, 600}},
      {595, -1, 300, {300, 300}},
      {std::nan(""), 10, 300, {300, 300}},
      {10000, 1, 64, {64, 1}},  // at least one pixel
  };
  for (const auto& c : cases) EXPECT_EQ(pdfPreviewSize(c.pw, c.ph, c.w), c.want) << c.pw << "x" << c.ph;
}

TEST(SizesTest, DisplayedVideoSizeAndPosterFit) {
  EXPECT_EQ(displayedVideoSize(1920, 1080, 1, 0, 0, 1), (PixelSize{1920, 1080}));
  EXPECT_EQ(displayedVideoSize(1920, 1080, 0, 1, -1, 0), (PixelSize{1080, 1920}));   // quarter turn
  EXPECT_EQ(displayedVideoSize(1920, 1080, -1, 0, 0, -1), (PixelSize{1920, 1080}));  // half turn
  EXPECT_EQ(displayedVideoSize(0.2, 0.2, 1, 0, 0, 1), (PixelSize{1, 1}));

  EXPECT_EQ(fitWithin({1080, 1920}, 640), (PixelSize{360, 640}));
  EXPECT_EQ(fitWithin({1920, 1080}, 640), (PixelSize{640, 360}));
  EXPECT_EQ(fitWithin({320, 180}, 640), (PixelSize{320, 180}));  // never scaled up
}

}  // namespace
}  // namespace deskaid
