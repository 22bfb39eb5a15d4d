// Seed writer of the HTTP request fuzz target: `http_request_fuzz_seeds <dir>` writes one input
// per file (the read-size byte, then the client's bytes). Seeds cover what the mutator would take
// long to reach: the requests the parent sends (status, a JSON body, send-media with the longest
// escaped caption that fits, the event stream), pipelined requests, chunked bodies with
// extensions, many tiny chunks and trailers, 100-continue, HTTP/1.0, thousands of header fields,
// a field value on each side of the 65,534 bytes that Beast's fields refuse by throwing, and
// Transfer-Encoding lists that the server refuses (each followed by a request it must not serve).
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string kHead = "Host: 127.0.0.1:8080\r\nAuthorization: Bearer " + std::string(64, 'a') + "\r\n";

std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\n" + kHead + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string chunked(const std::string& target, const std::vector<std::string>& chunks, const std::string& trailer) {
  std::string r = "POST " + target + " HTTP/1.1\r\n" + kHead + "Transfer-Encoding: chunked\r\n\r\n";
  char len[32];
  for (size_t i = 0; i < chunks.size(); i++) {
    std::snprintf(len, sizeof len, "%zx", chunks[i].size());
    r += len;
    if (i % 3 == 1) r += ";ext=\"v\"";
    r += "\r\n" + chunks[i] + "\r\n";
  }
  return r + "0\r\n" + trailer + "\r\n";
}

std::string escaped(size_t bytes) {
  std::string out;
  while (out.size() + 6 <= bytes) out += "%D0%96";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string get = "GET /v1/status HTTP/1.1\r\n" + kHead + "\r\n";
  const std::string ack = post("/v1/ack", "{\"seq\":12}", "Content-Type: application/json\r\n");
  std::string manyFields = "GET /v1/events?after=17 HTTP/1.1\r\n" + kHead;
  for (int i = 0; i < 3000; i++) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  std::vector<std::string> tiny(8000, "x");
  const std::string mediaTarget = "/v1/send-media?chat=15550001234%40s.whatsapp.net&id=" + std::string(64, 'A') +
                                  "&kind=image&mime=image%2Fjpeg&name=a.jpg&width=640&height=480&caption=";
  struct Seed {
    unsigned char piece;
    std::string bytes;
  };
  std::vector<Seed> seeds = {
      {0, get},
      {255, get + ack + get},
      {3, ack},
      {1, post("/v1/send", R"({"chat":"1@s.whatsapp.net","id":"3EB0AABBCCDDEEFF","text":"hi"})",
               "Expect: 100-continue\r\n")},
      {7, chunked("/v1/send-media?chat=c&id=ABCDEF0123456789&kind=file&mime=a/b&name=n",
                  {"abc", std::string(70000, 'b'), "d"}, "X-Trailer: t\r\n")},
      {2, chunked("/v1/ack", tiny, "")},
      {9, chunked("/v1/ack", {"{\"seq\":1}"}, "X-T: " + std::string(65534, 't') + "\r\n")},
      {40, "POST " + mediaTarget + escaped(100000) + " HTTP/1.1\r\n" + kHead + "Content-Length: 4\r\n\r\nJPEG"},
      {5, manyFields},
      {11, "GET /v1/status HTTP/1.1\r\n" + kHead + "X-Long: " + std::string(65533, 'v') + "\r\n\r\n"},
      {11, "GET /v1/status HTTP/1.1\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n"},
      {13, "GET / HTTP/1.1\r\n" + std::string(65534, 'n') + ": v\r\n\r\n"},
      {0, "GET /v1/events HTTP/1.0\r\n" + kHead + "\r\n"},
      {4, "GET /v1/status HTTP/1.1\nHost: x\n X-Folded: a\n\tb\n\n"},
      {6, post("/v1/ack", "{}", "Content-Length: 2\r\n")},
      {8, "POST /v1/ack HTTP/1.1\r\n" + kHead + "Content-Length: 99999999999999999999\r\n\r\n"},
      {10, "POST /v1/ack HTTP/1.1\r\n" + kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
  };
  const std::string hidden = post("/v1/send", R"({"chat":"1@s.whatsapp.net","id":"3EB0AABBCCDDEEFF","text":"hi"})");
  for (const char* te : {"gzip", "identity", "chunked, gzip", "x-unknown", "chunked;q=1", "chunked, chunked", ",",
                         "x-unknown, chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
    seeds.push_back({12, "POST /v1/ack HTTP/1.1\r\n" + kHead + "Transfer-Encoding: " + te + "\r\n\r\n" + hidden});
  }
  seeds.push_back({14, "POST /v1/ack HTTP/1.0\r\n" + kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden});
  seeds.push_back({0, "HEAD /v1/status HTTP/1.1\r\n" + kHead + "\r\n" + get});
  for (size_t i = 0; i < seeds.size(); i++) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fputc(seeds[i].piece, f);
    std::fwrite(seeds[i].bytes.data(), 1, seeds[i].bytes.size(), f);
    std::fclose(f);
  }
  return 0;
}
