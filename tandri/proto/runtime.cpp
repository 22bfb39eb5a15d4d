#include "tandri/proto/runtime.hpp"

#include "common/format.hpp"
#include "tandri/proto/enums.hpp"
#include "tandri/proto/schemas.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tandri::proto {

const pv::Error ErrInvalidData = pv::Error::named("proto: cannot parse invalid wire-format data");
const pv::Error ErrRequiredNotSet = pv::Error::named("proto: required field not set");

namespace {

namespace gp = google::protobuf;

// Upper bound of the stack that one level of record nesting takes: the generated parser takes
// about 105 bytes a level in optimised builds (1 MiB for kMaxDepth), and encoding, copying,
// clearing or destroying a record about half of that. Under AddressSanitizer checking the required
// fields takes 2.3 KiB a level and copying or clearing 5 to 7 KiB. Destroying a record happens on
// its owner's stack: a default 8 MiB thread stack holds the deepest record in optimised builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackPerLevel = 8192;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackPerLevel = 8192;
#else
constexpr size_t kStackPerLevel = 256;
#endif
#else
constexpr size_t kStackPerLevel = 256;
#endif
constexpr size_t kStackMargin = 256 * 1024;

// The lowest address of this thread's stack, or 0 when its bounds are unknown. Looked up once per
// thread: for the main thread glibc reads /proc/self/maps to answer, which cost more than a small
// encode or decode, and a thread's stack does not move.
uintptr_t stackLow() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(base) : uintptr_t{0};
  }();
  return low;
}

// Bytes of stack left below the current frame, or 0 when the thread's bounds are unknown.
size_t stackLeft() {
  const uintptr_t low = stackLow();
  char here;
  auto sp = reinterpret_cast<uintptr_t>(&here);
  return low != 0 && sp > low ? sp - low : 0;
}

// Runs fn on this thread when `depth` levels of nesting fit on its stack, else on a helper thread
// with a stack sized for them (the caller waits; only the touched part of the stack is committed).
void withStackFor(size_t depth, const std::function<void()>& fn) {
  size_t need = depth * kStackPerLevel + kStackMargin;
  if (stackLeft() >= need) {
    fn();
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, need + kStackMargin);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)) != 0) {
    pthread_attr_destroy(&attr);
    fn();  // no thread to be had: try in place rather than fail a decode that may be shallow
    return;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Every level of nesting takes at least two bytes (a tag and a length), so `n` bytes nest at most
// n/2 records deep.
size_t depthBound(size_t bytes) { return std::min<size_t>(bytes / 2 + 1, kMaxDepth + 1); }

// True when no field and no unknown field is set (checked without descending into sub-records).
bool emptyAtTop(const Record& record) {
  const gp::Reflection* refl = record.GetReflection();
  if (refl->GetUnknownFields(record).field_count() != 0) return false;
  std::vector<const gp::FieldDescriptor*> fields;
  refl->ListFields(record, &fields);
  return fields.empty();
}

pv::Error requiredError(const Record& record) {
  return pv::errorf("%w in %s: %s", ErrRequiredNotSet, record.GetTypeName(), record.InitializationErrorString());
}

}  // namespace

pv::Status encodeAppend(const Record& record, pv::Bytes& out) {
  pv::Status result;
  // The record's depth is not known without walking it, so the stack is sized for the deepest
  // record that decode produces (in place on any default-sized thread stack).
  withStackFor(kMaxDepth, [&] {
    if (!record.IsInitialized()) {
      result = pv::fail(requiredError(record));
      return;
    }
    size_t size = record.ByteSizeLong();
    if (size > static_cast<size_t>(INT32_MAX)) {
      result = pv::fail(pv::format("proto: %s encodes to %d bytes, more than 2 GiB", record.GetTypeName(), size));
      return;
    }
    size_t at = out.size();
    out.resize(at + size);
    record.SerializeWithCachedSizesToArray(out.data() + at);
  });
  return result;
}

pv::Result<pv::Bytes> encode(const Record& record) {
  pv::Bytes out;
  if (auto st = encodeAppend(record, out); !st) return pv::fail(st.error());
  return out;
}

pv::Status decode(pv::ByteView data, Record& record) {
  if (!emptyAtTop(record)) withStackFor(kMaxDepth, [&] { record.Clear(); });
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    return pv::fail(pv::errorf("%w: %s input of %d bytes is too large", ErrInvalidData, record.GetTypeName(), data.size()));
  }
  bool parsed = false;
  bool initialized = false;
  withStackFor(depthBound(data.size()), [&] {
    gp::io::CodedInputStream in(data.data(), static_cast<int>(data.size()));
    in.SetRecursionLimit(kMaxDepth - 1);  // the limit counts the records below the outermost
    parsed = record.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
    initialized = parsed && record.IsInitialized();
  });
  if (!parsed) {
    return pv::fail(pv::errorf("%w: %s (%d bytes, malformed or nested deeper than %d records)", ErrInvalidData,
                               record.GetTypeName(), data.size(), kMaxDepth));
  }
  if (!initialized) return pv::fail(requiredError(record));
  return {};
}

std::unique_ptr<Record> deepCopy(const Record& record) {
  std::unique_ptr<Record> copy(record.New());
  withStackFor(kMaxDepth, [&] { copy->CopyFrom(record); });
  return copy;
}

namespace {

// Prints an int32 enum field as its value name, or as its number when the enum lacks it.
class EnumFieldPrinter final : public gp::TextFormat::FastFieldValuePrinter {
 public:
  explicit EnumFieldPrinter(const gp::EnumDescriptor* e) : enum_(e) {}
  void PrintInt32(int32_t value, gp::TextFormat::BaseTextGenerator* out) const override {
    out->PrintString(enumText(enum_, value));
  }

 private:
  const gp::EnumDescriptor* enum_;
};

void registerEnumPrinters(gp::TextFormat::Printer& printer, const gp::Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (const gp::EnumDescriptor* e = enumOf(f)) printer.RegisterFieldValuePrinter(f, new EnumFieldPrinter(e));
  }
  for (int i = 0; i < d->nested_type_count(); ++i) registerEnumPrinters(printer, d->nested_type(i));
}

const gp::TextFormat::Printer& textPrinter() {
  static const gp::TextFormat::Printer* printer = [] {
    auto* p = new gp::TextFormat::Printer();
    p->SetSingleLineMode(true);
    p->SetUseUtf8StringEscaping(true);
    for (const SchemaFile& sf : schemaFiles()) {
      const gp::FileDescriptor* file = schemaPool().FindFileByName(std::string(sf.name));
      if (file == nullptr) continue;
      for (int i = 0; i < file->message_type_count(); ++i) registerEnumPrinters(*p, file->message_type(i));
    }
    return p;
  }();
  return *printer;
}

}  // namespace

std::string textForm(const Record& record) {
  std::string out;
  textPrinter().PrintToString(record, &out);
  // Single-line mode leaves a trailing space after the last field.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tandri::proto
