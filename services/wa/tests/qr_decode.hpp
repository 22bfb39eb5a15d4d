// Reads a "qr" record's half-block text back as a parent's user would: the text is turned into
// module rows ('1' dark) and a bitmap, and zbarimg (an independent decoder) reads the bitmap.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pv::wa::test {

// Two module rows per text line: " " dark over dark, "▄" dark over light, "█" light over light,
// "▀" light over dark.
inline std::vector<std::string> halfBlockRows(const std::string& text) {
  std::vector<std::string> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    std::string top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top += '1', bottom += '1', i++;
        continue;
      }
      std::string_view g = line.substr(i, 3);
      top += g == "\u2584" ? '1' : '0';
      bottom += g == "\u2580" ? '1' : '0';
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
    pos = nl + 1;
  }
  return rows;
}

// zbarimg's text for the rows drawn as a PBM in `dir` ("" when it read nothing).
inline std::string zbarDecode(const std::vector<std::string>& rows, const std::string& dir) {
  if (rows.empty()) return "";
  std::string pbm = dir + "/qr.pbm";
  {
    const int scale = 6, border = 8;
    int n = static_cast<int>(rows[0].size());
    int w = n * scale + 2 * border;
    int h = static_cast<int>(rows.size()) * scale + 2 * border;
    std::ofstream f(pbm);
    f << "P1\n" << w << " " << h << "\n";
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        int my = (y - border) / scale, mx = (x - border) / scale;
        bool dark = y >= border && x >= border && my < static_cast<int>(rows.size()) && mx < n && rows[my][mx] == '1';
        f << (dark ? "1 " : "0 ");
      }
      f << "\n";
    }
  }
  std::string cmd = "zbarimg --raw -q '" + pbm + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  ::pclose(p);
  return out;
}

}  // namespace pv::wa::test
