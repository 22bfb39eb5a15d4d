// Installs the runtime's log handler before main. Compiled into the schema library, which every
// program links whole, so the handler is in place wherever a record can be used.
#include "tandri/proto/runtime_log.hpp"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tandri::proto {

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const RuntimeLogSink>& sinkSlot() {
  static std::shared_ptr<const RuntimeLogSink> sink;
  return sink;
}

RuntimeLogLevel levelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return RuntimeLogLevel::Info;
    case google::protobuf::LOGLEVEL_WARNING:
      return RuntimeLogLevel::Warning;
    case google::protobuf::LOGLEVEL_ERROR:
      return RuntimeLogLevel::Error;
    default:
      return RuntimeLogLevel::Fatal;
  }
}

void handle(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  std::shared_ptr<const RuntimeLogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink && *sink) (*sink)(levelOf(level), file != nullptr ? file : "", line, message);
}

const bool installed = [] {
  google::protobuf::SetLogHandler(&handle);
  return true;
}();

}  // namespace

void setRuntimeLogSink(RuntimeLogSink sink) {
  auto next = std::make_shared<const RuntimeLogSink>(std::move(sink));
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(next);
}

}  // namespace tandri::proto
