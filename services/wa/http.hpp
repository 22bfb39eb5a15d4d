// The HTTP request and answer as the routes see them, independent of the server library, so that
// the router is a plain function of a request and most route tests need no socket.
#pragma once

#include "common/error.hpp"
#include "tandri/util/context.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::wa {

// The failure of a body read that hit its limit; its text contains "too large".
extern const pv::Error errBodyTooLarge;  // "http: request body too large"

// Where the pieces of a body go as they are read; a failure ends the reading with it.
using BodySink = std::function<pv::Status(std::string_view piece)>;

// Where the body of a request on the wire comes from. The server reads it only when a route asks:
// a refused request (guard, query checks, a declared length over the limit) leaves its body
// unread, and the connection is then closed after the answer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes; errBodyTooLarge past the limit (a declared length over
  // it is refused before anything is read), another error for a body that ends short or a read
  // that fails. Only the first call reads.
  virtual pv::Result<std::string> read(size_t limit) = 0;
  // The same body handed to `sink` piece by piece as it arrives (pieces of at most 64 KiB), with
  // the limit and failures of read; a failure of the sink ends the reading and is returned.
  virtual pv::Status readTo(size_t limit, const BodySink& sink) = 0;
  // The length the request declares (Content-Length); none for a chunked body.
  virtual std::optional<uint64_t> declaredLength() const = 0;
};

struct Request {
  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) = default;
  // Header values are wiped: the Authorization header carries the bearer token.
  ~Request();

  std::string method;
  std::string path;   // the target without its query
  std::string query;  // the raw text after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as given by a test; ignored when `source` is set.
  std::string body;
  BodySource* source = nullptr;
  // Ends when the client goes away or the server closes the connection.
  tandri::Context ctx = tandri::Context::background();

  // The body, read at most once, limited as BodySource::read.
  pv::Result<std::string> readBody(size_t limit) const;
  // The body piecewise, read at most once, limited as BodySource::readTo; and its declared
  // length (a test's body declares its size).
  pv::Status readBodyTo(size_t limit, const BodySink& sink) const;
  std::optional<uint64_t> bodyLength() const;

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
  // The same as write, for a body handed over whole: a writer may keep the buffer itself instead
  // of a copy (a large media answer is then held once).
  virtual void writeOwned(std::string data) { write(data); }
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
