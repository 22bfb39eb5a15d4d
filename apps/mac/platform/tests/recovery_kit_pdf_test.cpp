// The recovery kit document: its page geometry, the text pdftotext reads back from it (wrapped as
// laid out, a long unbroken kit broken inside its box), the file's mode from the moment it exists,
// replacing an existing file, and failures that leave nothing behind.
#include "apps/mac/platform/recovery_kit_pdf.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// Fontconfig keeps its font caches for the life of the process and never frees them; the leak
// checker would report them once pango has loaded a font.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace postvine::gtk {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// One field of pdfinfo's report, without its padding.
std::string info(const fs::path& pdf, const std::string& field) {
  std::istringstream in(run("pdfinfo " + quoted(pdf)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(' ', field.size() + 1));
  return "";
}

// Records the mode of the file under construction before each chunk reaches it.
struct WatchedFile : PosixKitFile {
  std::vector<mode_t> modes;
  bool write(const unsigned char* data, size_t n) override {
    struct stat st {};
    if (fstat(fd_, &st) == 0) modes.push_back(st.st_mode & 07777);
    return PosixKitFile::write(data, n);
  }
};

class KitPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvkit-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  bool write(std::string_view kit, const fs::path& to, KitFile* file = nullptr) {
    CairoKitWriter writer(file, "en_US");
    return writer.writePDF(pv::view(kit), to);
  }
  fs::path dir;
};

TEST(KitPageLayout, StacksHeaderBoxAndFooterDownFromTheTopMargin) {
  auto l = layoutKitPage(100, 40, 30);
  EXPECT_EQ(l.header, (PdfRect{56, 686, 483, 100}));
  EXPECT_EQ(l.box, (PdfRect{56, 610, 483, 68}));  // top edge 786 - 100 - 8
  EXPECT_EQ(l.kit, (PdfRect{70, 624, 455, 40}));
  EXPECT_EQ(l.footer, (PdfRect{56, 558, 483, 30}));  // top edge 610 - 22

  // A taller kit grows the box downwards and the footer follows it.
  auto tall = layoutKitPage(100, 400, 30);
  EXPECT_EQ(tall.box.y + tall.box.height, l.box.y + l.box.height);
  EXPECT_EQ(tall.box.height, 428);
  EXPECT_EQ(tall.footer.y, l.footer.y - 360);
}

TEST_F(KitPdf, OnePageOfA4WithTheKitTextWrappedAsLaidOut) {
  auto pdf = dir / "kit.pdf";
  ASSERT_TRUE(write("alpha-bravo-charlie-delta", pdf));
  EXPECT_EQ(info(pdf, "Pages"), "1");
  EXPECT_EQ(info(pdf, "Page size"), "595 x 842 pts (A4)");

  // Lines as DejaVu Sans, the desktop's default face, fills the 483 points of the content width.
  std::string expected = "Postvine recovery kit\n"
                         "Saved " + longDate(std::chrono::system_clock::now(), "en_US") + "\n"
                         "If you ever lose every device, this kit gets your messages back. Keep it\n"
                         "somewhere private, like your password manager.\n"
                         "Anyone who has it can read your messages. Don't share it, and don't email it.\n"
                         "alpha-bravo-charlie-delta\n"
                         "To use it, open Postvine on a new device and choose to recover with your kit.\n"
                         "Even without the kit, your messages come back from their sources: iMessage,\n"
                         "WhatsApp, email, and Roam.\n";
  auto text = run("pdftotext -layout -nopgbrk " + quoted(pdf) + " -");
  std::string squeezed;  // one line per text line, without the layout's indents and blank lines
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    squeezed += line.substr(b, line.find_last_not_of(' ') - b + 1) + "\n";
  }
  EXPECT_EQ(squeezed, expected) << text;
}

TEST_F(KitPdf, LongKitWithoutSpacesBreaksInsideTheBoxAndStaysOnOnePage) {
  std::string kit;
  for (int i = 0; i < 600; ++i) kit += static_cast<char>('A' + i % 26);
  auto pdf = dir / "long.pdf";
  ASSERT_TRUE(write(kit, pdf));
  EXPECT_EQ(info(pdf, "Pages"), "1");
  auto text = run("pdftotext -raw " + quoted(pdf) + " -");
  std::string joined;  // the kit's lines: letters only, in order
  size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) {
      joined += line;
      ++lines;
    }
  EXPECT_EQ(joined, kit) << text;
  EXPECT_GT(lines, 5u) << "455 points hold about 70 monospaced characters a line";
  EXPECT_NE(text.find("To use it, open Postvine"), std::string::npos) << "the footer moved down with the box";
}

// What is printed is what the kit holds: every line draws one glyph per character (the monospaced
// face has one for each of these), so no hyphen is added where a line breaks inside a word.
TEST(KitLines, DrawNoGlyphTheKitDoesNotHold) {
  std::string letters, words, accented;
  for (int i = 0; i < 300; ++i) letters += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 40; ++i) words += "vine" + std::to_string(i) + "-kit ";
  for (int i = 0; i < 120; ++i) accented += "\u00e9a";
  for (const std::string& kit : {letters, words, accented}) {
    auto lines = kitLines(kit);
    ASSERT_GT(lines.size(), 2u) << kit;
    std::string joined;
    for (const auto& line : lines) {
      joined += line.text;
      EXPECT_EQ(line.glyphs, g_utf8_strlen(line.text.c_str(), -1)) << "line \"" << line.text << "\"";
    }
    EXPECT_EQ(joined, kit);
  }
}

TEST_F(KitPdf, FileIsOwnerOnlyFromItsCreationAndReplacesAnExistingOne) {
  auto pdf = dir / "Postvine Recovery Kit.pdf";
  { std::ofstream(pdf) << "old"; }
  fs::permissions(pdf, fs::perms(0644));
  mode_t old = umask(0);  // even a permissive umask leaves the kit private
  WatchedFile file;
  bool ok = write("kit-secret", pdf, &file);
  umask(old);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(file.modes.empty());
  for (mode_t m : file.modes) EXPECT_EQ(m, 0600u);
  struct stat st {};
  ASSERT_EQ(stat(pdf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run("head -c 5 " + quoted(pdf)), "%PDF-");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(KitPdf, FailuresLeaveNoFileAndKeepAnExistingOne) {
  EXPECT_FALSE(write("kit", dir / "missing-folder" / "kit.pdf"));

  struct FailingFile : PosixKitFile {
    bool write(const unsigned char*, size_t) override { return false; }
  } failing;
  auto pdf = dir / "kit.pdf";
  { std::ofstream(pdf) << "old"; }
  EXPECT_FALSE(write("kit", pdf, &failing));
  EXPECT_EQ(run("cat " + quoted(pdf)), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace postvine::gtk
