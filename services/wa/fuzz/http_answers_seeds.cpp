// Seed writer of the HTTP-answer target: `http_answers_fuzz_seeds <dir>` writes one input per
// file: for each road the answers the media and picture tests get from their hosts (a body with
// and without a length, chunked, "Retry-After" in seconds and as a date, refusals of each
// status the download rule tells apart, upload answers with every field, with a field that is no
// string, with JSON that is not an object or does not parse, pictures of each sniffed type and of
// one refused), and broken answers (no status line, a header without a colon, a length past the
// body).
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

namespace {

enum Road : char { Download, Upload, Delete, Picture };

std::string answer(Road road, const std::string& status, const std::vector<std::string>& headers,
                   const std::string& body, bool withLength = true) {
  std::string out(1, road);
  out += "HTTP/1.1 " + status + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (withLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "Connection: close\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  const std::string file(200, 'f');
  seeds.push_back(answer(Download, "200 OK", {"Content-Type: image/jpeg"}, file));
  seeds.push_back(answer(Download, "200 OK", {}, file, false));
  seeds.push_back(answer(Download, "200 OK", {"Transfer-Encoding: chunked"},
                         "10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n", false));
  for (const char* status :
       {"403 Forbidden", "404 Not Found", "410 Gone", "500 Internal Server Error", "502 Bad Gateway"}) {
    seeds.push_back(answer(Download, status, {}, ""));
  }
  seeds.push_back(answer(Download, "429 Too Many Requests", {"Retry-After: 7"}, ""));
  seeds.push_back(answer(Download, "503 Service Unavailable", {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}, ""));
  seeds.push_back(answer(Download, "503 Service Unavailable", {"Retry-After: 999999999", "retry-after: soon"}, ""));
  seeds.push_back(answer(Download, "200 OK", {"Content-Length: 999999999"}, file, false));

  const std::string full =
      R"({"url":"https://mmg.whatsapp.net/m/1?ccb=1","direct_path":"/m/1?ccb=1","handle":"h","object_id":"o"})";
  seeds.push_back(answer(Upload, "200 OK", {"Content-Type: application/json"}, full));
  seeds.push_back(answer(Upload, "200 OK", {}, R"({"url":null,"direct_path":7,"handle":"h"})"));
  seeds.push_back(answer(Upload, "200 OK", {}, R"(["url"])"));
  seeds.push_back(answer(Upload, "200 OK", {}, R"({"url":"u")"));
  seeds.push_back(answer(Upload, "200 OK", {}, "{\"url\":\"" + std::string(60000, 'u') + "\"}"));
  seeds.push_back(answer(Upload, "401 Unauthorized", {}, R"({"error":"auth"})"));

  seeds.push_back(answer(Delete, "200 OK", {}, ""));
  seeds.push_back(answer(Delete, "204 No Content", {}, "", false));
  seeds.push_back(answer(Delete, "404 Not Found", {}, "gone"));

  seeds.push_back(
      answer(Picture, "200 OK", {"Content-Type: image/jpeg"}, std::string("\xFF\xD8\xFF\xE0") + "jpeg body"));
  seeds.push_back(answer(Picture, "200 OK", {}, std::string("\x89PNG\r\n\x1A\n", 8) + "png body"));
  seeds.push_back(answer(Picture, "200 OK", {}, std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "webp body"));
  seeds.push_back(answer(Picture, "200 OK", {}, "GIF89a gif body"));
  seeds.push_back(answer(Picture, "200 OK", {}, ""));
  seeds.push_back(answer(Picture, "302 Found", {"Location: https://127.0.0.1/elsewhere"}, ""));

  for (Road road : {Download, Upload, Delete, Picture}) {
    seeds.push_back(std::string(1, road) + "not an answer\r\n\r\n");
    seeds.push_back(std::string(1, road) + "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n");
  }
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
