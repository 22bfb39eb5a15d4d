// Runtime rules that every schema record follows: encode, decode, deep copy, clear and the one-line
// text form. Placeholder for the first build; the full rules follow.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace tandri::proto {

using Record = google::protobuf::Message;

// One-line text form for logs.
std::string textForm(const Record& record);

}  // namespace tandri::proto
