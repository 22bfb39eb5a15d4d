// `Postvine WhatsApp`: "version" prints the version; anything else runs the service, configured
// by one JSON line on standard input (see run.hpp).
#include "services/wa/run.hpp"
#include "services/wa/version.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

// The schema files register on a thread of their own during the start (see run()), not before main.
extern "C" const bool tandriDeferSchemaRegistration = true;

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "version") {
    std::string line = std::string("postvine wa ") + pv::wa::Version + "\n";
    return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
  }
  int status = pv::wa::run(0, 1, 2);
  // Open event streams still hold connection tasks: end without running static destructors
  // under them. Everything the service writes has gone out with write(2) already.
  std::_Exit(status);
}
