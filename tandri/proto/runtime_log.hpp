// Where the Protocol Buffers runtime's own log lines go.
//
// The runtime writes its warnings and errors to standard error by default, which is the service's
// structured log stream. The schema library installs a handler before main that hands every line to
// the sink set here instead; until a sink is set the lines are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace tandri::proto {

enum class RuntimeLogLevel { Info, Warning, Error, Fatal };

using RuntimeLogSink = std::function<void(RuntimeLogLevel, std::string_view file, int line, std::string_view message)>;

// Replaces the sink (an empty function drops the lines). Safe to call from any thread.
void setRuntimeLogSink(RuntimeLogSink sink);

}  // namespace tandri::proto
