#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/deskaid/video_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace deskaid {

int32_t runVideoModule(const std::vector<std::string>& args, Io& io) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  void* handle = nullptr;
  // Only the module beside this executable: never one found through the library search path.
  if (!ec) handle = dlopen((exe.parent_path() / kVideoModuleName).c_str(), RTLD_NOW | RTLD_LOCAL);
  auto fn = handle ? reinterpret_cast<DeskaidVideoPosterFn>(dlsym(handle, kDeskaidVideoPosterSymbol)) : nullptr;
  if (!fn) {
    io.errorLine("video-error unavailable");
    return ExitCode::videoError;
  }
  return fn(&args, &io);  // the module stays loaded until the process ends
}

}  // namespace deskaid
