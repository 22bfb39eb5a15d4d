#include "tandri/proto/runtime.hpp"

#include <google/protobuf/text_format.h>

namespace tandri::proto {

std::string textForm(const Record& record) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(record, &out);
  return out;
}

}  // namespace tandri::proto
