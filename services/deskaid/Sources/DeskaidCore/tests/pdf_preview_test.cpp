// PDF previews of documents written at test time, checked against pdftoppm's rendering of the
// same page at the same size, plus the failure answers and the input limit.
#include "services/deskaid/Sources/DeskaidCore/pdf_preview.hpp"
#include "services/deskaid/Sources/DeskaidCore/records.hpp"
#include "services/deskaid/Sources/DeskaidCore/tests/pdf_writer.hpp"
#include "services/deskaid/Sources/DeskaidCore/tests/support.hpp"

#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace deskaid {
namespace {

using V = std::vector<std::string>;

using test::makePdf;
using test::Page;

// Feeds PDF bytes to pdfPreviewCommand as standard input and examines the single JSON line it
// writes. For rendered pages the JPEG is taken from the record, decoded, and compared with an
// image that pdftoppm makes of the same bytes, saved in the test's temporary folder. The
// encryption test has qpdf produce its inputs. The remaining tests cover refused input and the
// exact size limit.
struct Preview {
  int32_t status;
  RecordingIo io;
};

Preview preview(const std::string& pdf, const V& args = {}) {
  Preview p{0, RecordingIo(pdf)};
  p.status = pdfPreviewCommand(args, p.io);
  return p;
}

class PdfPreviewTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, so in.pdf and ref.* from one test cannot be mistaken for
  // another's.
  test::TempDir dir_;
};

TEST_F(PdfPreviewTest, FirstPageMatchesPdftoppmAtTheSameSize) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
    V args;
    int width, height;
  };
  // The height follows the width: 842 / 595 * 600 gives 849, and 595 / 842 * 400 gives 283. A
  // quarter turn swaps the sides first, so 595 by 842 turned by 270 becomes 600 by 424. The crop
  // box measures 300 by 400, hence 600 by 800. The tall page would need a height of 6000; it is
  // held to 1800, and the width shrinks with it to 180.
  const Case cases[] = {
      {"portrait", {Page{}, Page{"0 0 842 595"}}, {}, 600, 849},
      {"landscape", {Page{"0 0 842 595"}}, {"--width", "400"}, 400, 283},
      {"rotated 90", {Page{"0 0 842 595", "", 90}}, {}, 600, 849},
      {"rotated 270", {Page{"0 0 595 842", "", 270}}, {}, 600, 424},
      {"rotated 180", {Page{"0 0 595 842", "", 180}}, {"--width", "300"}, 300, 425},
      {"crop box", {Page{"0 0 595 842", "50 100 350 500"}}, {}, 600, 800},
      {"tall", {Page{"0 0 100 1000"}}, {}, 180, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pdf = makePdf(c.pages);
    auto p = preview(pdf, c.args);
    ASSERT_EQ(p.status, 0) << (p.io.errors.empty() ? "" : p.io.errors[0]);
    ASSERT_EQ(p.io.writes.size(), 1u);  // one write
    auto rec = PdfPreviewRecord::fromJsonLine(p.io.writes[0]);
    ASSERT_TRUE(rec);
    // Counts the whole document although only the first page is drawn; the portrait row has two
    // pages.
    EXPECT_EQ(rec->pages, int64_t(c.pages.size()));
    EXPECT_EQ(rec->width, c.width);
    EXPECT_EQ(rec->height, c.height);
    EXPECT_FALSE(rec->locked);
    auto jpeg = pv::base64Decode(*rec->jpeg);
    ASSERT_TRUE(jpeg);
    auto ours = test::decodeJpeg(std::string(pv::text(*jpeg)));
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->width, c.width);
    EXPECT_EQ(ours->height, c.height);

    test::writeFile(dir_ / "in.pdf", pdf);
    // pdftoppm takes the crop box only when asked, and its target size before the page's turn.
    bool quarter = c.pages[0].rotate % 180 != 0;
    // For the page turned by 90 this asks for 849 by 600, which comes out as 600 by 849 after the
    // turn. With -singlefile the output is ref.ppm, without a page number in its name.
    auto ref = test::run({"pdftoppm", "-f", "1", "-l", "1", "-singlefile", "-cropbox", "-scale-to-x",
                          std::to_string(quarter ? c.height : c.width), "-scale-to-y",
                          std::to_string(quarter ? c.width : c.height), (dir_ / "in.pdf").string(),
                          (dir_ / "ref").string()});
    ASSERT_EQ(ref.status, 0) << ref.err;
    auto theirs = test::decodePpm(test::readFile(dir_ / "ref.ppm"));
    ASSERT_TRUE(theirs);
    // The reference is lossless and ours went through JPEG, so the images can only be close, not
    // equal.
    EXPECT_GT(test::psnr(*ours, *theirs), 30.0);
  }
}

// pdftoppm draws with the same renderer and encoder: at the same size (its height following the
// width) and quality its JPEG holds exactly our pixels, antialiased text and edges included.
TEST_F(PdfPreviewTest, SamePixelsAsPdftoppmsJpeg) {
  // Objects are numbered by their place in this list, so "5 0 R" is the font at the end; moving an
  // entry means changing the references.
  std::string pdf = test::writePdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
       "/Contents 4 0 R >>",
       test::pdfStream("0.9 0.3 0.2 rg 40 700 300 60 re f 0.5 w 0 0 1 RG 20 20 m 575 822 l S "
                       "BT /F1 14 Tf 0 0 0 rg 50 600 Td (Quick brown fox, 0123456789) Tj ET"),
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  test::writeFile(dir_ / "in.pdf", pdf);
  auto p = preview(pdf, {"--width", "500"});
  ASSERT_EQ(p.status, 0);
  auto ours = test::decodeJpeg(std::string(pv::text(*pv::base64Decode(*PdfPreviewRecord::fromJsonLine(p.io.writes[0])->jpeg))));
  // The quality must equal the one the command encodes with, or the decoded pixels would differ.
  auto ref = test::run({"pdftoppm", "-jpeg", "-jpegopt", "quality=75", "-singlefile", "-scale-to-x", "500",
                        "-scale-to-y", "-1", (dir_ / "in.pdf").string(), (dir_ / "ref").string()});
  ASSERT_EQ(ref.status, 0) << ref.err;
  auto theirs = test::decodeJpeg(test::readFile(dir_ / "ref.jpg"));
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->width, theirs->width);
  EXPECT_EQ(ours->height, theirs->height);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both pixel arrays.
  EXPECT_TRUE(ours->pixels == theirs->pixels);
}

TEST_F(PdfPreviewTest, EncryptedDocuments) {
  std::string plain = makePdf({Page{}, Page{}, Page{}});
  test::writeFile(dir_ / "plain.pdf", plain);
  // A failing ASSERT in here leaves only the lambda, not the test.
  auto encrypt = [&](const std::string& user, const std::string& out) {
    auto r = test::run({"qpdf", "--encrypt", user, "owner-pw", "256", "--", (dir_ / "plain.pdf").string(),
                        (dir_ / out).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  encrypt("user-pw", "locked.pdf");
  encrypt("", "open.pdf");

  auto locked = preview(test::readFile(dir_ / "locked.pdf"));
  EXPECT_EQ(locked.status, 0);
  // A document that needs a password is an answer and not a failure: exit status 0 and the page
  // count, with no size or image.
  EXPECT_EQ(locked.io.writes, V{"{\"locked\":true,\"pages\":3}\n"});

  // An empty user password opens the document, and the page decrypts.
  auto open = preview(test::readFile(dir_ / "open.pdf"));
  ASSERT_EQ(open.status, 0);
  auto rec = PdfPreviewRecord::fromJsonLine(open.io.stdoutText());
  ASSERT_TRUE(rec && rec->jpeg);
  // Equality with the unencrypted document's image shows that the content was really decrypted.
  EXPECT_EQ(*rec->jpeg, *PdfPreviewRecord::fromJsonLine(preview(plain).io.stdoutText())->jpeg);
}

TEST_F(PdfPreviewTest, Failures) {
  std::string noPages = makePdf({});
  struct Case { const char* name; std::string input; V args; int32_t status; std::string error; };
  // The oversized input is no PDF either, yet the answer is too-large, so the size is judged
  // before the content. Likewise the file argument is reported and not the empty input.
  const Case cases[] = {
      {"empty", "", {}, 6, "pdf-error empty"},
      {"not a pdf", "GIF89a not a document", {}, 6, "pdf-error unreadable"},
      {"no pages", noPages, {}, 6, "pdf-error no-pages"},
      {"over the limit", std::string(kPdfInputLimit + 1, '%'), {}, 6, "pdf-error too-large"},
      {"a file argument", "", {"doc.pdf"}, 1, "unexpected doc.pdf"},
  };
  for (const auto& c : cases) {
    auto p = preview(c.input, c.args);
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.io.errors, V{c.error}) << c.name;
    EXPECT_TRUE(p.io.writes.empty()) << c.name;
  }
}

TEST_F(PdfPreviewTest, InputOfExactlyTheLimitIsRendered) {
  // The offsets grow by a digit or so with the padding; settle the size in a few rounds.
  size_t padding = kPdfInputLimit - makePdf({Page{}}).size();
  std::string padded;
  // Table offsets have a fixed ten digits, so only the number after startxref grows. The first
  // round overshoots by those extra digits, and the next takes them off.
  for (int i = 0; i < 4 && padded.size() != kPdfInputLimit; ++i) {
    padded = makePdf({Page{}}, padding);
    // If the document is too short, the unsigned difference wraps around, and subtracting it adds
    // the missing bytes.
    padding -= padded.size() - kPdfInputLimit;
  }
  ASSERT_EQ(padded.size(), kPdfInputLimit);
  auto p = preview(padded);
  // The limit itself is still accepted; the Failures test shows that one byte more is not.
  EXPECT_EQ(p.status, 0) << (p.io.errors.empty() ? "" : p.io.errors[0]);
  EXPECT_EQ(PdfPreviewRecord::fromJsonLine(p.io.stdoutText())->width, 600);
}

}  // namespace
}  // namespace deskaid
