// libFuzzer target: any bytes as the file of "video-poster", through videoPosterCommand as
// libdeskaid_video.so runs it (the command's library is linked in directly: the fuzzer has no
// helper folder to load the module from). The first byte picks the width, 64 to 288 pixels;
// the rest is written to a file under the fuzzer's work folder (its current folder), named
// without an extension so that libavformat probes the content. What is exercised is the helper's
// own handling around libav (the track choice, the display matrix and its orientation, the
// sample aspect, the first-frame rule, the scaling and turning of the pixels); libav itself is
// not instrumented. Oracle: no crash, leak, hang or sanitizer report, and every answer is one
// JSON line or one error line.
#include "services/deskaid/Sources/DeskaidCore/video_poster.hpp"

#include "common/fuzz_work_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace deskaid;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pv::fuzz::WorkFolder work("video-poster");
  if (size == 0) return 0;
  const fs::path file = work / "clip";
  pv::fuzz::writeWhole(file, data + 1, size - 1);
  const std::vector<std::string> args{"--width", std::to_string(64 + (data[0] % 8) * 32), file.string()};
  RecordingIo io;
  const int32_t status = videoPosterCommand(Args(args), io);
  const bool answered =
      status == 0 ? io.writes.size() == 1 && io.errors.empty() : io.writes.empty() && io.errors.size() == 1;
  if (!answered) std::abort();
  return 0;
}
