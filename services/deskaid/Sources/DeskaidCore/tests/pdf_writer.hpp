// A classic PDF around the given object bodies, for fixtures of the tests, the benchmark and the
// fuzz seeds: header, objects numbered from 1 (object 1 must be the catalog), a cross-reference
// table and the trailer. `padding` bytes of comment after the header make a document of a chosen
// size. makePdf builds such a document from pages with a drawing of their own.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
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

struct Page {
  Page(std::string media = "0 0 595 842", std::string crop = "", int rot = 0)
      : mediaBox(std::move(media)), cropBox(std::move(crop)), rotate(rot) {}
  std::string mediaBox;
  std::string cropBox;  // empty: none
  int rotate;
};

// Drawing in the page's own space: a red block at the top left, a blue one at the bottom right
// and a green bar along the left edge, so a wrong turn, mirror or offset shows in the PSNR.
inline std::string pageContent(const Page& p) {
  double x0, y0, x1, y1;
  std::istringstream(p.mediaBox) >> x0 >> y0 >> x1 >> y1;
  double w = x1 - x0, h = y1 - y0;
  std::ostringstream s;
  s << "1 0 0 rg " << x0 << ' ' << y1 - h / 8 << ' ' << w / 3 << ' ' << h / 8 << " re f "
    << "0 0 1 rg " << x1 - w / 3 << ' ' << y0 << ' ' << w / 3 << ' ' << h / 8 << " re f "
    << "0 0.6 0 rg " << x0 << ' ' << y0 + h / 4 << ' ' << w / 12 << ' ' << h / 2 << " re f";
  return s.str();
}

// One page object and its content stream per page; `padding` bytes of comment after the header.
inline std::string makePdf(const std::vector<Page>& pages, size_t padding = 0) {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    size_t pn = 3 + 2 * i;
    kids += std::to_string(pn) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + p.mediaBox + "]" +
                   (p.cropBox.empty() ? "" : " /CropBox [" + p.cropBox + "]") + " /Rotate " + std::to_string(p.rotate) +
                   " /Contents " + std::to_string(pn + 1) + " 0 R >>");
    objs.push_back(pdfStream(pageContent(p)));
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return writePdf(objs, padding);
}

}  // namespace deskaid::test
