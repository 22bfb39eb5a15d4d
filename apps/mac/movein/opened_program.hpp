// A program file opened once (O_PATH) and checked through that descriptor: running it by the
// descriptor runs that very file, whatever its path names later. The descriptor is closed when the
// last holder lets go.
#pragma once

#include <unistd.h>

#include <string>

namespace postvine::movein {

class OpenedProgram {
 public:
  OpenedProgram(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~OpenedProgram() {
    if (fd_ >= 0) close(fd_);
  }
  OpenedProgram(const OpenedProgram&) = delete;
  OpenedProgram& operator=(const OpenedProgram&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

}  // namespace postvine::movein
