// libFuzzer target: any bytes as the document on the helper's standard input for "pdf-preview",
// through pdfPreviewCommand as libdeskaid_pdf.so runs it (the command's library is linked in
// directly: the fuzzer has no helper folder to load the module from). The first byte picks the
// width, 64 to 288 pixels, so that renders stay small; the rest is the document. What is
// exercised is the helper's own handling around poppler (the input limit, the locked count
// read from the cross-reference table, the crop box and rotation, the preview's size, the
// bitmap handed to the JPEG encoder); poppler itself is not instrumented. Oracle: no crash,
// leak, hang or sanitizer report, and every answer is one JSON line or one error line.
#include "services/deskaid/Sources/DeskaidCore/pdf_preview.hpp"

#include <cstdlib>
#include <string>
#include <vector>

using namespace deskaid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> args{"--width", std::to_string(64 + (data[0] % 8) * 32)};
  RecordingIo io(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const int32_t status = pdfPreviewCommand(Args(args), io);
  const bool answered =
      status == 0 ? io.writes.size() == 1 && io.errors.empty() : io.writes.empty() && io.errors.size() == 1;
  if (!answered) std::abort();
  return 0;
}
