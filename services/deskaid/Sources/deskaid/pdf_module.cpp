// Entry point of libdeskaid_pdf.so (see modules.hpp).
#include "services/deskaid/Sources/DeskaidCore/pdf_preview.hpp"
#include "services/deskaid/Sources/deskaid/modules.hpp"

// C linkage keeps the name unmangled for dlsym. Both pointers must be non-null; the loader passes
// the addresses of its own references.
extern "C" __attribute__((visibility("default"))) int32_t deskaid_pdf_preview(const std::vector<std::string>* args,
                                                                               deskaid::Io* io) {
  return deskaid::pdfPreviewCommand(deskaid::Args(*args), *io);
}
