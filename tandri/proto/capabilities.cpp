/*
 * Finds the media fields of a record whose concrete type is unknown at compile time, by looking
 * them up by name in its descriptor and reading them through reflection.
 */
#include "tandri/proto/capabilities.hpp"

#include <google/protobuf/descriptor.h>

namespace tandri::proto {

namespace gp = google::protobuf;

std::optional<DownloadableMedia> DownloadableMedia::of(const Record& r) {
  const gp::Descriptor* d = r.GetDescriptor();
  const gp::Reflection* refl = r.GetReflection();
  auto field = [&](const char* name, gp::FieldDescriptor::Type type) -> const gp::FieldDescriptor* {
    // The type and the singular label are checked as well as the name, because reading a field
    // through an accessor of the wrong kind is a fatal error in protobuf reflection.
    const gp::FieldDescriptor* f = d->FindFieldByName(name);
    return f != nullptr && f->type() == type && !f->is_repeated() ? f : nullptr;
  };
  const auto* path = field("directPath", gp::FieldDescriptor::TYPE_STRING);
  const auto* enc = field("fileEncSHA256", gp::FieldDescriptor::TYPE_BYTES);
  const auto* plain = field("fileSHA256", gp::FieldDescriptor::TYPE_BYTES);
  const auto* key = field("mediaKey", gp::FieldDescriptor::TYPE_BYTES);
  if (path == nullptr || enc == nullptr || plain == nullptr || key == nullptr) return std::nullopt;
  std::string scratch;  // GetStringReference returns the stored string for singular fields
  auto get = [&](const gp::FieldDescriptor* f) -> std::string_view { return refl->GetStringReference(r, f, &scratch); };
  // The views point into r, not into copies, so r must outlive them unchanged.
  return DownloadableMedia{get(path), pv::view(get(enc)), pv::view(get(plain)), pv::view(get(key))};
}

}  // namespace tandri::proto
