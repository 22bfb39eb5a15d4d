#include "services/deskaid/Sources/DeskaidCore/pdf_preview.hpp"

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/DeskaidCore/jpeg.hpp"
#include "services/deskaid/Sources/DeskaidCore/records.hpp"
#include "services/deskaid/Sources/DeskaidCore/sizes.hpp"

#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <XRef.h>
#include <splash/SplashBitmap.h>

#include <memory>
#include <optional>
#include <string>

namespace deskaid {

namespace {

int32_t pdfError(Io& io, const char* what) {
  io.errorLine(std::string("pdf-error ") + what);
  return ExitCode::pdfError;
}

// The page count of a document that stays locked, which has no catalog for poppler until it is
// unlocked. The page tree's dictionaries and numbers are never encrypted, only strings and
// streams, so the cross-reference table reads /Root /Pages /Count directly. A tree kept in an
// (encrypted) object stream stays unreachable: 0.
int64_t lockedPageCount(XRef* xref) {
  if (!xref || !xref->isOk()) return 0;
  Object catalog = xref->getCatalog();
  if (!catalog.isDict()) return 0;
  Object pages = catalog.dictLookup("Pages");
  if (!pages.isDict()) return 0;
  Object count = pages.dictLookup("Count");
  if (!count.isInt() || count.getInt() < 0) return 0;
  return count.getInt();
}

// poppler reports damaged objects as it meets them; the tool's only error line is its own.
void ignoreMessage(ErrorCategory, Goffset, const char*) {}

struct Geometry {
  PDFRectangle box;  // crop box, in unrotated page space
  int rotation = 0;  // clockwise quarter turns as shown: 0, 90, 180, 270
  double shownWidth() const { return rotation % 180 ? box.y2 - box.y1 : box.x2 - box.x1; }
  double shownHeight() const { return rotation % 180 ? box.x2 - box.x1 : box.y2 - box.y1; }
};

Geometry geometry(Page& page) {
  Geometry g;
  g.box = *page.getCropBox();
  int r = page.getRotate();  // poppler keeps it within 0 to 359
  g.rotation = (r == 90 || r == 180 || r == 270) ? r : 0;
  return g;
}

// The page drawn on white at exactly w x h pixels, its crop box filling the bitmap and its own
// rotation applied, then encoded. The bitmap is RGB with rows padded to 4 bytes: the JPEG
// encoder reads it in place, and three bytes a pixel are what clearing, compositing the page
// onto the paper and the colour conversion touch.
std::optional<pv::Bytes> renderPage(PDFDoc& doc, const Geometry& g, int w, int h) {
  SplashColor paper = {0xff, 0xff, 0xff, 0xff};
  SplashOutputDev out(splashModeRGB8, 4, false, paper, true, splashThinLineDefault);
  out.setFontAntialias(true);
  out.setVectorAntialias(true);
  out.setFreeTypeHinting(false, false);
  out.startDoc(&doc);
  // One factor for both directions, as the size rules keep the aspect. Page 1, its own
  // rotation, the crop box, not printing; the slice is the whole preview.
  double dpi = 72.0 * w / g.shownWidth();
  doc.displayPageSlice(&out, 1, dpi, dpi, 0, false, true, false, 0, 0, w, h);
  SplashBitmap* bitmap = out.getBitmap();
  if (!bitmap || bitmap->getWidth() != w || bitmap->getHeight() != h) return std::nullopt;
  PixelRows rows{bitmap->getDataPtr(), w, h, static_cast<size_t>(bitmap->getRowSize()), PixelLayout::rgb};
  return jpegData(rows, kPdfJpegQuality);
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

  setErrorCallback(ignoreMessage);
  if (!globalParams) globalParams = std::make_unique<GlobalParams>();
  // The document reads `input` in place (the stream does not own it) and tries the empty
  // password; it stays locked when that is not the password.
  auto* stream = new MemStream(reinterpret_cast<const char*>(input.data()), 0, static_cast<Goffset>(input.size()),
                               Object(objNull));
  PDFDoc doc(stream, GooString(""), GooString(""));  // owns the stream
  bool locked = !doc.isOk() && doc.getErrorCode() == errEncrypted;
  if (!doc.isOk() && !locked) return pdfError(io, "unreadable");
  int64_t pages = locked ? lockedPageCount(doc.getXRef()) : doc.getNumPages();
  if (pages <= 0) return pdfError(io, "no-pages");
  if (locked) {
    io.out(PdfPreviewRecord::lockedDocument(pages).jsonLine());
    return ExitCode::ok;
  }
  Page* page = doc.getPage(1);
  if (!page) return pdfError(io, "no-page");
  Geometry g = geometry(*page);
  PixelSize size = pdfPreviewSize(g.shownWidth(), g.shownHeight(), opts->width);
  auto jpeg = renderPage(doc, g, size.width, size.height);
  if (!jpeg) return pdfError(io, "render");
  io.out(PdfPreviewRecord::preview(pages, size.width, size.height, *jpeg).jsonLine());
  return ExitCode::ok;
}

}  // namespace deskaid
