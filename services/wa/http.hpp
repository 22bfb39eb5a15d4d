// The HTTP request and answer as the routes see them, independent of the server library, so that
// the router is a plain function of a request and most route tests need no socket.
#pragma once

#include "tandri/util/context.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::wa {

struct Request {
  std::string method;
  std::string path;   // the target without its query
  std::string query;  // the raw text after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the route's limit; `body` then holds nothing.
  bool bodyTooLarge = false;
  // Ends when the client goes away or the server closes the connection.
  tandri::Context ctx = tandri::Context::background();

  // The first value of a header (names match without regard to case), "" when absent.
  std::string_view header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string queryParam(std::string_view name) const;
};

// Where a handler writes its answer. Headers are set before writeHeader; body bytes may follow in
// several writes; flush sends what has been written so far (an answer that is flushed becomes a
// stream of unknown length).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setHeader(std::string name, std::string value) = 0;
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // False when this answer cannot be sent piecewise.
  virtual bool canFlush() const = 0;
  virtual void flush() = 0;
};

// An answer kept in memory: what the tests read, and what the server sends when nothing flushed.
class BufferedResponse final : public ResponseWriter {
 public:
  explicit BufferedResponse(bool flushable = false) : flushable_(flushable) {}
  void setHeader(std::string name, std::string value) override { headers.emplace_back(std::move(name), std::move(value)); }
  void writeHeader(int s) override {
    if (!wroteHeader) status = s;
    wroteHeader = true;
  }
  void write(std::string_view data) override {
    if (!wroteHeader) writeHeader(200);
    body.append(data);
  }
  bool canFlush() const override { return flushable_; }
  void flush() override { flushes.push_back(body.size()); }
  std::string_view header(std::string_view name) const;

  int status = 200;
  bool wroteHeader = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<size_t> flushes;  // body size at every flush

 private:
  bool flushable_;
};

bool equalFold(std::string_view a, std::string_view b);

}  // namespace pv::wa
