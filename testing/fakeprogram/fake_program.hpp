// A scripted stand-in for a command-line program such as systemctl, for tests of code that runs
// system tools through configurable paths.
//
// `path()` is an executable shell script in a folder of its own. Each run records its argument
// vector and answers by its verb (the first argument that does not start with "-") and the call
// number of that verb (1 for its first call): the exit status and standard output scripted for
// that call, else those scripted for the verb, else status 0 and no output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace postvine::testing {

class FakeProgram {
 public:
  explicit FakeProgram(const std::string& name);
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  const std::string& path() const { return path_; }
  // callNumber 0: every call of the verb without a script of its own.
  void answer(const std::string& verb, int status, int callNumber = 0);
  void output(const std::string& verb, const std::string& text, int callNumber = 0);
  // The argument vectors of every run so far, in order (the program's name left out).
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace postvine::testing
