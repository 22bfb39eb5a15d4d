// A deliberately small HTTP/1.1 client over a raw socket for the wire tests: it shows exactly what
// the server sent, chunk boundaries included (each flush of the server is one chunk).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace pv::wa::test {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // Ends the sending side: the server reads the end of input.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Sends all of s; false when the connection broke first.
  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  static std::string request(const std::string& method, const std::string& target, const std::string& host,
                             const std::string& auth, const std::string& body = "", const std::string& extra = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
    r += extra;
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  // The status line and headers; nothing when the connection ends or time runs out first.
  std::optional<Head> head(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    Head h;
    std::string text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    h.status = std::stoi(text.substr(9, 3));
    size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = text.find("\r\n", pos + 2);
      std::string line = text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        h.headers[name] = line.substr(colon + 2);
      }
      pos = next;
    }
    return h;
  }

  // The body of a Content-Length answer.
  std::optional<std::string> body(const Head& h, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t n = std::stoul(h.headers.at("content-length"));
    while (buf_.size() < n) {
      if (!fill(timeout)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // The next n bytes as they come, whatever their framing; what arrived when the time ran out.
  std::string raw(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (buf_.size() < n) {
      if (!fill(timeout)) break;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // One chunk of a chunked answer ("" for the last chunk); nothing on time-out or end.
  std::optional<std::string> chunk(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t crlf;
    while ((crlf = buf_.find("\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    size_t n = std::stoul(buf_.substr(0, crlf), nullptr, 16);
    while (buf_.size() < crlf + 2 + n + 2) {
      if (!fill(timeout)) return std::nullopt;
    }
    std::string out = buf_.substr(crlf + 2, n);
    buf_.erase(0, crlf + 2 + n + 2);
    return out;
  }

  // True when the server closed the connection within the time-out.
  bool closedByPeer(std::chrono::milliseconds timeout) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace pv::wa::test
