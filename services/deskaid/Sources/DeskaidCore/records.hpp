// The JSON-line records of the helper: one compact JSON object with its keys in byte order, absent
// optional members left out, lists always written, and one LF at the end. Contact lines escape
// "/" as "\/" (their base64 photos show it); preview and poster lines do not.
//
// Each record reads back from its own line (`fromJsonLine`), with the members the writer always
// writes being required; anything else is a parse error.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace deskaid {

struct ContactRecord {
  std::string id;
  std::optional<std::string> name, given, family, nickname, org;
  std::optional<bool> company;  // only ever true
  std::vector<std::string> phones, emails;
  std::optional<std::string> photo;  // standard base64

  std::string jsonLine() const;
  static pv::Result<ContactRecord> fromJsonLine(std::string_view line);
  bool operator==(const ContactRecord&) const = default;
};

struct PdfPreviewRecord {
  int64_t pages = 0;
  std::optional<int64_t> width, height;
  std::optional<std::string> jpeg;  // standard base64
  std::optional<bool> locked;       // only ever true

  static PdfPreviewRecord preview(int64_t pages, int width, int height, pv::ByteView jpeg);
  static PdfPreviewRecord lockedDocument(int64_t pages);
  std::string jsonLine() const;
  static pv::Result<PdfPreviewRecord> fromJsonLine(std::string_view line);
  bool operator==(const PdfPreviewRecord&) const = default;
};

struct VideoPosterRecord {
  int64_t width = 0, height = 0;  // the video's displayed size, not the JPEG's
  std::optional<double> seconds;  // rounded to hundredths
  std::string jpeg;               // standard base64

  // Rounds the duration (dropping it unless finite and positive) and encodes the JPEG.
  static VideoPosterRecord make(int width, int height, std::optional<double> durationSeconds, pv::ByteView jpeg);
  std::string jsonLine() const;
  static pv::Result<VideoPosterRecord> fromJsonLine(std::string_view line);
  bool operator==(const VideoPosterRecord&) const = default;
};

}  // namespace deskaid
