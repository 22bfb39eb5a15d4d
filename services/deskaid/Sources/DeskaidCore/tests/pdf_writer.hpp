// A classic PDF around the given object bodies, for fixtures of the tests and the benchmark:
// header, objects numbered from 1 (object 1 must be the catalog), a cross-reference table and the
// trailer. `padding` bytes of comment after the header make a document of a chosen size.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace deskaid::test {

inline std::string writePdf(const std::vector<std::string>& objects, size_t padding = 0) {
  std::string out = "%PDF-1.4\n";
  if (padding >= 2) out += "%" + std::string(padding - 2, 'x') + "\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A stream object's body.
inline std::string pdfStream(const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace deskaid::test
