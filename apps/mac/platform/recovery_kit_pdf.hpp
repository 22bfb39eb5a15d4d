// The recovery kit document: one A4 page (595 × 842 points) drawn with cairo and pango. From the
// top: the header (title, the date it was saved, two paragraphs on keeping it private), the kit in
// a rounded box in a monospaced face that breaks lines at any character, and the footer on using
// it. Content longer than the page runs off its bottom edge: the document never has a second page.
//
// The file is written through `KitFile`. The Posix back end creates a new file with mode 0600 in
// the chosen folder before a byte of the document exists and renames it over the chosen name
// once complete, so the secret is never readable by others, a failed save leaves no file behind
// and an existing file at that name stays whole until the new one replaces it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apps/mac/core/recovery_kit.hpp"

namespace postvine::gtk {

// Rectangles in PDF user space: origin at the page's bottom left, y upwards.
struct PdfRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PdfRect&) const = default;
};

struct KitPageLayout {
  static constexpr double pageWidth = 595, pageHeight = 842, margin = 56;
  static constexpr double contentWidth = pageWidth - 2 * margin;  // 483
  static constexpr double boxPadding = 14, kitWidth = contentWidth - 2 * boxPadding;  // 455
  static constexpr double headerGap = 8, footerGap = 22, boxRadius = 10;
  PdfRect header, box, kit, footer;
};

// Places the three texts from their laid-out heights (each already rounded up to a whole point).
KitPageLayout layoutKitPage(double headerHeight, double kitHeight, double footerHeight);

// One line of the kit as the document lays it out: the characters it holds and the glyphs it
// draws. A glyph beyond the characters (a hyphen at a break inside a word) would print what the
// kit does not hold.
struct KitLine {
  std::string text;
  int glyphs = 0;
};
// The kit's lines, laid out in the kit box exactly as `CairoKitWriter` draws them.
std::vector<KitLine> kitLines(std::string_view kit);

// The destination of the document's bytes.
class KitFile {
 public:
  virtual ~KitFile() = default;
  virtual bool open(const std::filesystem::path& file) = 0;
  virtual bool write(const unsigned char* data, size_t n) = 0;
  // Completes the file at its name (true) or, with `keep` false, removes what was written.
  virtual bool finish(bool keep) = 0;
};

class PosixKitFile : public KitFile {
 public:
  ~PosixKitFile() override;
  bool open(const std::filesystem::path& file) override;
  bool write(const unsigned char* data, size_t n) override;
  bool finish(bool keep) override;

 protected:
  int fd_ = -1;  // the temporary file, mode 0600 from its creation
  std::filesystem::path temp_, target_;
};

class CairoKitWriter : public KitDocumentWriter {
 public:
  // `file` defaults to a PosixKitFile of the writer's own; `locale` is the date line's (empty: the
  // user's).
  explicit CairoKitWriter(KitFile* file = nullptr, std::string locale = "");
  ~CairoKitWriter() override;
  bool writePDF(pv::ByteView kit, const std::filesystem::path& file) override;

 private:
  KitFile* file_;
  KitFile* own_ = nullptr;
  std::string locale_;
};

}  // namespace postvine::gtk
