#include "services/deskaid/Sources/DeskaidCore/pdf_preview.hpp"

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/DeskaidCore/jpeg.hpp"
#include "services/deskaid/Sources/DeskaidCore/records.hpp"
#include "services/deskaid/Sources/DeskaidCore/sizes.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <optional>
#include <string>

namespace deskaid {

namespace {

int32_t pdfError(Io& io, const char* what) {
  io.errorLine(std::string("pdf-error ") + what);
  return ExitCode::pdfError;
}

void ignoreMessage(const std::string&, void*) {}

struct Geometry {
  poppler::rectf box;  // crop box, in unrotated page space
  int rotation = 0;    // clockwise quarter turns as shown: 0, 90, 180, 270
  double shownWidth() const { return rotation % 180 ? box.height() : box.width(); }
  double shownHeight() const { return rotation % 180 ? box.width() : box.height(); }
};

Geometry geometry(const poppler::page& page) {
  Geometry g;
  g.box = page.page_rect(poppler::crop_box);
  switch (page.orientation()) {
    case poppler::page::landscape: g.rotation = 90; break;
    case poppler::page::upside_down: g.rotation = 180; break;
    case poppler::page::seascape: g.rotation = 270; break;
    default: g.rotation = 0;
  }
  return g;
}

// The page drawn on white at exactly w x h pixels, its crop box filling the bitmap and its own
// rotation applied; BGRX rows.
std::optional<poppler::image> renderPage(const poppler::page& page, const Geometry& g, int w, int h) {
  poppler::page_renderer r;
  r.set_image_format(poppler::image::format_argb32);
  r.set_paper_color(0xffffffff);
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  // One factor for both directions, as the size rules keep the aspect.
  double dpi = 72.0 * w / g.shownWidth();
  poppler::image img = r.render_page(&page, dpi, dpi, 0, 0, w, h);
  if (!img.is_valid() || img.width() != w || img.height() != h) return std::nullopt;
  return img;
}

}  // namespace

int32_t pdfPreviewCommand(Args args, Io& io) {
  auto opts = parsePdfPreviewArgs(args);
  if (!opts) {
    io.errorLine(opts.error().message);
    return ExitCode::usage;
  }
  pv::SecureBytes input;  // the stream seam reads into wiped buffers; a document costs nothing extra
  if (!io.readInput(input, kPdfInputLimit)) return pdfError(io, "unreadable");
  if (input.empty()) return pdfError(io, "empty");
  if (input.size() > kPdfInputLimit) return pdfError(io, "too-large");

  poppler::set_debug_error_function(ignoreMessage, nullptr);
  // Loading tries the empty user password; the document reads `input` in place.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(input.data()), static_cast<int>(input.size())));
  if (!doc) return pdfError(io, "unreadable");
  bool locked = doc->is_locked();
  // A locked document has no readable catalog behind the wrapper; count its pages directly.
  int64_t pages = locked ? lockedPageCount(input.view()) : doc->pages();
  if (pages <= 0) return pdfError(io, "no-pages");
  if (locked) {
    io.out(PdfPreviewRecord::lockedDocument(pages).jsonLine());
    return ExitCode::ok;
  }
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page) return pdfError(io, "no-page");
  Geometry g = geometry(*page);
  PixelSize size = pdfPreviewSize(g.shownWidth(), g.shownHeight(), opts->width);
  auto img = renderPage(*page, g, size.width, size.height);
  if (!img) return pdfError(io, "render");
  PixelRows rows{reinterpret_cast<const uint8_t*>(img->const_data()), img->width(), img->height(),
                 static_cast<size_t>(img->bytes_per_row()), PixelLayout::bgrx};
  auto jpeg = jpegData(rows, kPdfJpegQuality);
  if (!jpeg) return pdfError(io, "render");
  io.out(PdfPreviewRecord::preview(pages, size.width, size.height, *jpeg).jsonLine());
  return ExitCode::ok;
}

}  // namespace deskaid
