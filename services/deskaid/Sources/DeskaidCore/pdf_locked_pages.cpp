// The page count of a locked PDF. The wrapper library gives none (its document has no catalog
// until unlocked), but the page tree's dictionaries and numbers are never encrypted, only strings
// and streams, so poppler's cross-reference table reads /Root /Pages /Count directly. A tree kept
// in an (encrypted) object stream stays unreachable: 0.
#include "services/deskaid/Sources/DeskaidCore/pdf_preview.hpp"

#include <PDFDoc.h>
#include <Stream.h>
#include <XRef.h>

namespace deskaid {

int64_t lockedPageCount(pv::ByteView pdf) {
  auto* stream = new MemStream(reinterpret_cast<const char*>(pdf.data()), 0, static_cast<Goffset>(pdf.size()),
                               Object(objNull));
  PDFDoc doc(stream);  // owns the stream
  XRef* xref = doc.getXRef();
  if (!xref || !xref->isOk()) return 0;
  Object catalog = xref->getCatalog();
  if (!catalog.isDict()) return 0;
  Object pages = catalog.dictLookup("Pages");
  if (!pages.isDict()) return 0;
  Object count = pages.dictLookup("Count");
  if (!count.isInt() || count.getInt() < 0) return 0;
  return count.getInt();
}

}  // namespace deskaid
