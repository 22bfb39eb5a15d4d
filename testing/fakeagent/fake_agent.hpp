// A fake bridge agent on a real Unix socket, for tests of the control-socket client.
//
// It listens at a path (creating the folder with mode 0700), accepts any number of clients on a
// thread of its own and answers each request line by the script of its method: a result, an
// error, raw bytes (malformed or split lines, an oversized line), silence, or closing the
// connection; results and errors may come after a delay. Every request is recorded, "cancel"
// included. Tests can push raw bytes or events to the connected clients, close them, and stop and
// restart listening.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace postvine::testing {

class FakeAgent {
 public:
  struct Request {
    std::string id, method;
    std::string paramsJson;  // compact JSON of "params"
    std::string line;        // the whole line as received
  };
  struct Response {
    enum class Kind { result, error, raw, silence, close } kind = Kind::result;
    std::string json = "null";  // result: the JSON of "result"; raw: the exact bytes to write
    std::string code, message;  // error
    std::chrono::milliseconds delay{0};  // result and error: written this long after the request
  };
  using Script = std::function<Response(const Request&)>;

  static Response make(Response::Kind k, std::string json = "null", std::string code = "", std::string message = "") {
    Response r;
    r.kind = k;
    r.json = std::move(json);
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
  }
  static Response result(std::string json) { return make(Response::Kind::result, std::move(json)); }
  static Response error(std::string code, std::string message) {
    return make(Response::Kind::error, "", std::move(code), std::move(message));
  }
  static Response raw(std::string bytes) { return make(Response::Kind::raw, std::move(bytes)); }
  static Response silence() { return make(Response::Kind::silence); }
  static Response delayed(Response r, std::chrono::milliseconds d) {
    r.delay = d;
    return r;
  }
  static Response closeConnection() { return make(Response::Kind::close); }

  explicit FakeAgent(std::string path);
  ~FakeAgent();

  // Methods without a script answer {"ok":true,"result":{}}; "cancel" is silent unless scripted.
  void script(const std::string& method, Script s);
  void script(const std::string& method, Response r) {
    script(method, [r](const Request&) { return r; });
  }

  void start();  // bind, listen and serve
  void stop();   // stop listening, close every client, remove the socket file
  void closeClients();
  // Writes bytes, exactly as given, to every connected client.
  void push(const std::string& bytes);
  void pushEvent(const std::string& name, const std::string& dataJson);

  std::vector<Request> requests() const;
  // Waits until `n` requests were recorded (or the time limit passed); answers whether they were.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool waitForClients(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  size_t clientCount() const;
  size_t acceptedCount() const;
  const std::string& path() const { return path_; }

 private:
  void serve();
  void handleLine(int fd, const std::string& line);
  void writeAll(int fd, const std::string& bytes);
  void wake();

  std::string path_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<Request> requests_;
  std::map<int, std::string> clients_;  // fd → unparsed bytes
  std::vector<std::string> outbox_;     // bytes to push, written on the serving thread
  struct Later {
    std::chrono::steady_clock::time_point at;
    int fd;
    std::string bytes;
  };
  std::vector<Later> later_;  // delayed replies; serving thread only
  bool closeRequested_ = false;
  size_t accepted_ = 0;
};

}  // namespace postvine::testing
