/*
 * Turns the recovery kit into a PDF and puts it on disk under the chosen name once it is whole.
 * `writePDF` opens the `KitFile`, lays out three `Text` stacks, passes their heights to
 * `layoutKitPage` and draws them into the rectangles it gets back. Cairo hands the PDF bytes to
 * `writeToFile`, and the surface's final status decides whether `finish` renames the temporary
 * file or deletes it. Rectangles count y upwards and cairo counts it downwards, so drawing code
 * flips y first. The layout's copy of the kit text is wiped after drawing.
 */
#include "apps/mac/platform/recovery_kit_pdf.hpp"

#include "apps/mac/platform/cairo_shapes.hpp"

#include <cairo-pdf.h>
#include <fcntl.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace postvine::gtk {

// Stacks downwards from the top margin. Heights 100, 200 and 60 put the header at y 686, the box
// at 450 (228 high with its padding), the kit at 464 and the footer at 368. Nothing is clamped, so
// a tall kit gives the footer a negative y.
KitPageLayout layoutKitPage(double headerHeight, double kitHeight, double footerHeight) {
  using L = KitPageLayout;
  KitPageLayout l;
  const double top = L::pageHeight - L::margin;  // 786
  l.header = {L::margin, top - headerHeight, L::contentWidth, headerHeight};
  const double boxTop = top - headerHeight - L::headerGap;
  l.box = {L::margin, boxTop - kitHeight - 2 * L::boxPadding, L::contentWidth, kitHeight + 2 * L::boxPadding};
  l.kit = {L::margin + L::boxPadding, boxTop - L::boxPadding - kitHeight, L::kitWidth, kitHeight};
  const double footerTop = l.box.y - L::footerGap;
  l.footer = {L::margin, footerTop - footerHeight, L::contentWidth, footerHeight};
  return l;
}

// --- the file --------------------------------------------------------------------------------

PosixKitFile::~PosixKitFile() { (void)finish(false); }

// Drops an unfinished earlier file first, so one object can serve several saves in turn. The
// temporary file sits in the target's own folder because `rename` cannot cross file systems.
bool PosixKitFile::open(const std::filesystem::path& file) {
  (void)finish(false);
  target_ = file;
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  // Replaces the X's inside `tmpl` with the real name, which is why `temp_` is set after the call.
  fd_ = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600, whatever the umask
  if (fd_ < 0) return false;
  temp_ = tmpl;
  return true;
}

bool PosixKitFile::write(const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte result counts as failure too; retrying it could loop forever.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns true when the file is in place under its name, so a discard returns false even if it
// went well. With nothing open it does nothing, which makes the destructor's call harmless after a
// completed save.
bool PosixKitFile::finish(bool keep) {
  if (fd_ < 0) return false;
  // The data is synced before the rename, so the chosen name doesn't come to point at contents not
  // yet on disk.
  bool ok = keep && ::fsync(fd_) == 0;
  // `close` stands left of `&&` so that the descriptor is released even when the sync failed or
  // the file is being discarded.
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  ok = ok && ::rename(temp_.c_str(), target_.c_str()) == 0;
  if (!ok) ::unlink(temp_.c_str());
  temp_.clear();
  return ok;
}

// --- the drawing -----------------------------------------------------------------------------

namespace {

struct Rgb {
  double r, g, b;
};
// Scales 0–255 channels to cairo's 0–1 range: 17 becomes about 0.067.
constexpr Rgb rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Rgb kInk = rgb(17, 17, 19), kMuted = rgb(95, 95, 102), kBoxFill = rgb(247, 247, 248),
              kBoxStroke = rgb(230, 230, 233);

struct Style {
  const char* family;
  PangoWeight weight;
  double size;
  Rgb colour;
  double spacingAfter;
  PangoWrapMode wrap;
};
constexpr Style kTitle{"Sans", PANGO_WEIGHT_SEMIBOLD, 24, kInk, 6, PANGO_WRAP_WORD};
constexpr Style kMeta{"Sans", PANGO_WEIGHT_NORMAL, 11, kMuted, 18, PANGO_WRAP_WORD};
constexpr Style kBody{"Sans", PANGO_WEIGHT_NORMAL, 12, kInk, 10, PANGO_WRAP_WORD};
constexpr Style kKit{"Monospace", PANGO_WEIGHT_NORMAL, 11, kInk, 0, PANGO_WRAP_CHAR};

struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutFree>;

// A run of paragraphs stacked top-down, each one layout in one style; `spacingAfter` separates a
// paragraph from the next (the last one's ends the text and adds nothing).
struct Text {
  struct Paragraph {
    LayoutPtr layout;
    Rgb colour;
    double spacingAfter;
  };
  std::vector<Paragraph> paragraphs;

  void add(cairo_t* cr, const Style& s, std::string_view text, double width) {
    PangoLayout* l = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(l), 72);  // 1 pt = 1 unit of the page
    // The layout was made before the resolution changed, so it must be told to drop what it
    // computed from the old context.
    pango_layout_context_changed(l);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, s.family);
    pango_font_description_set_weight(font, s.weight);
    // Pango sizes are in 1/1024 point: 24 becomes 24576. The wrap width below uses the same unit.
    pango_font_description_set_size(font, static_cast<int>(s.size * PANGO_SCALE));
    pango_layout_set_font_description(l, font);
    pango_font_description_free(font);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_line_height_new(1.15));
    // Pango marks a break inside a word with a hyphen it draws but the text lacks; a reader
    // copying the kit by hand would type it.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_width(l, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(l, s.wrap);
    pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
    paragraphs.push_back({LayoutPtr(l), s.colour, s.spacingAfter});
  }

  // Must add up the same steps as `draw`, or the text and its rectangle part ways. Paragraphs of
  // 20.4 and 30.3 with a gap of 6 give 56.7, rounded up to 57.
  double height() const {
    double h = 0;
    for (size_t i = 0; i < paragraphs.size(); ++i) {
      int w = 0, ph = 0;
      pango_layout_get_size(paragraphs[i].layout.get(), &w, &ph);
      h += static_cast<double>(ph) / PANGO_SCALE;
      if (i + 1 < paragraphs.size()) h += paragraphs[i].spacingAfter;
    }
    return std::ceil(h);
  }

  // `r` in PDF user space; cairo's y runs down from the page's top.
  void draw(cairo_t* cr, const PdfRect& r) const {
    // Distance from the page top to the rectangle's top edge: y 686 and height 100 give 842 - 786
    // = 56, the margin.
    double y = KitPageLayout::pageHeight - r.y - r.height;
    for (auto& p : paragraphs) {
      cairo_set_source_rgb(cr, p.colour.r, p.colour.g, p.colour.b);
      cairo_move_to(cr, r.x, y);
      pango_cairo_show_layout(cr, p.layout.get());
      int w = 0, ph = 0;
      pango_layout_get_size(p.layout.get(), &w, &ph);
      y += static_cast<double>(ph) / PANGO_SCALE + p.spacingAfter;
    }
  }
};

// A false from `write` puts the surface into an error state, which `writePDF` reads at the end.
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int n) {
  return static_cast<KitFile*>(closure)->write(data, n) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// The kit as valid UTF-8 (invalid sequences become U+FFFD), in a buffer wiped when it goes.
struct KitText {
  explicit KitText(pv::ByteView kit)
      : p(g_utf8_make_valid(reinterpret_cast<const char*>(kit.data()), static_cast<gssize>(kit.size()))) {}
  ~KitText() {
    pv::wipe(p, std::strlen(p));
    g_free(p);
  }
  // A copy would wipe and free the same buffer twice.
  KitText(const KitText&) = delete;
  KitText& operator=(const KitText&) = delete;
  char* p;
};

// Pango keeps its own copy of a layout's text and frees it unwiped; the kit's layout has it
// wiped in place first.
void wipeLayoutText(PangoLayout* l) {
  // Writes into the layout's own buffer, so the layout must not be measured or drawn afterwards.
  auto* t = const_cast<char*>(pango_layout_get_text(l));
  pv::wipe(t, std::strlen(t));
}

}  // namespace

std::vector<KitLine> kitLines(std::string_view kit) {
  // Nothing is output here; the surface exists to give Pango a cairo context to measure with.
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
  cairo_t* cr = cairo_create(surface);
  Text text;
  text.add(cr, kKit, kit, KitPageLayout::kitWidth);
  PangoLayout* l = text.paragraphs[0].layout.get();
  const char* all = pango_layout_get_text(l);
  std::vector<KitLine> lines;
  for (GSList* ln = pango_layout_get_lines_readonly(l); ln; ln = ln->next) {
    auto* line = static_cast<PangoLayoutLine*>(ln->data);
    // `start_index` and `length` count bytes, not characters. The text is copied because `all`
    // dies with the layout.
    KitLine out{std::string(all + line->start_index, static_cast<size_t>(line->length)), 0};
    for (GSList* r = line->runs; r; r = r->next)
      out.glyphs += static_cast<PangoGlyphItem*>(r->data)->glyphs->num_glyphs;
    lines.push_back(std::move(out));
  }
  text.paragraphs.clear();
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return lines;
}

CairoKitWriter::CairoKitWriter(KitFile* file, std::string locale) : file_(file), locale_(std::move(locale)) {
  // `own_` stays null when the caller passes a file, so the destructor deletes just what was
  // created here.
  if (!file_) file_ = own_ = new PosixKitFile;
}

CairoKitWriter::~CairoKitWriter() { delete own_; }

bool CairoKitWriter::writePDF(pv::ByteView kit, const std::filesystem::path& file) {
  if (!file_->open(file)) return false;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(writeToFile, file_, KitPageLayout::pageWidth, KitPageLayout::pageHeight);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    (void)file_->finish(false);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  const double width = KitPageLayout::contentWidth;

  Text header, kitText, footer;
  header.add(cr, kTitle, "Postvine recovery kit", width);
  header.add(cr, kMeta, "Saved " + longDate(std::chrono::system_clock::now(), locale_), width);
  header.add(cr, kBody,
             "If you ever lose every device, this kit gets your messages back. Keep it somewhere private, like your "
             "password manager.",
             width);
  header.add(cr, kBody, "Anyone who has it can read your messages. Don't share it, and don't email it.", width);
  {
    // The inner scope wipes this buffer as soon as the layout has its own copy.
    KitText text(kit);
    kitText.add(cr, kKit, text.p, KitPageLayout::kitWidth);
  }
  footer.add(cr, kBody, "To use it, open Postvine on a new device and choose to recover with your kit.", width);
  footer.add(cr, kMeta,
             "Even without the kit, your messages come back from their sources: iMessage, WhatsApp, email, and Roam.",
             width);

  KitPageLayout l = layoutKitPage(header.height(), kitText.height(), footer.height());
  header.draw(cr, l.header);
  roundedRect(cr, l.box.x, KitPageLayout::pageHeight - l.box.y - l.box.height, l.box.width, l.box.height,
              KitPageLayout::boxRadius);
  cairo_set_source_rgb(cr, kBoxFill.r, kBoxFill.g, kBoxFill.b);
  // Keeps the path so that the stroke below can outline the same shape. The kit is drawn after the
  // fill, which would otherwise cover it.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, kBoxStroke.r, kBoxStroke.g, kBoxStroke.b);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  kitText.draw(cr, l.kit);
  footer.draw(cr, l.footer);
  cairo_show_page(cr);

  wipeLayoutText(kitText.paragraphs[0].layout.get());
  kitText.paragraphs.clear();
  cairo_destroy(cr);
  // Pushes the rest of the PDF through `writeToFile`, so the status is read after it and the file
  // must still be open.
  cairo_surface_finish(surface);
  bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  // `finish` comes first so that it also runs, and removes the temporary file, when drawing
  // failed.
  return file_->finish(ok) && ok;
}

}  // namespace postvine::gtk
