#include "services/deskaid/Sources/DeskaidCore/video_poster.hpp"

#include "services/deskaid/Sources/DeskaidCore/exit_code.hpp"
#include "services/deskaid/Sources/DeskaidCore/jpeg.hpp"
#include "services/deskaid/Sources/DeskaidCore/records.hpp"
#include "services/deskaid/Sources/DeskaidCore/sizes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace deskaid {

namespace {

int32_t videoError(Io& io, const char* what) {
  io.errorLine(std::string("video-error ") + what);
  return ExitCode::videoError;
}

struct FormatClose { void operator()(AVFormatContext* f) const { avformat_close_input(&f); } };
struct CodecFree { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameFree { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketFree { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct SwsFree { void operator()(SwsContext* s) const { sws_freeContext(s); } };
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The linear part of the track's display transform, p' = a p + c q, q' = b p + d q, in image
// coordinates (y down), as the container stores it.
struct Transform {
  double a = 1, b = 0, c = 0, d = 1;
};

Transform transformOf(const AVStream* st) {
  Transform t;
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (side && size >= 9 * sizeof(int32_t)) {
    int32_t m[9];
    std::memcpy(m, side, sizeof m);
    t = {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0};
  }
  return t;
}

// The transform snapped to the nearest of the eight axis-aligned ones.
struct Orientation {
  bool swap = false;         // a quarter turn: rows become columns
  bool flipX = false, flipY = false;  // mirror the output's x or y, after the swap
};

Orientation orientationOf(const Transform& t) {
  auto neg = [](double v) { return v < 0; };
  Orientation o;
  if (std::fabs(t.a) + std::fabs(t.d) >= std::fabs(t.b) + std::fabs(t.c)) {
    o.flipX = neg(t.a);
    o.flipY = neg(t.d);
  } else {
    o.swap = true;
    o.flipX = neg(t.c);  // x' comes from the source's y
    o.flipY = neg(t.b);  // y' comes from the source's x
  }
  return o;
}

// Rearranges RGB rows of w x h into the displayed orientation.
std::vector<uint8_t> orient(const std::vector<uint8_t>& src, int w, int h, const Orientation& o, int& outW, int& outH) {
  outW = o.swap ? h : w;
  outH = o.swap ? w : h;
  if (!o.swap && !o.flipX && !o.flipY) return src;
  std::vector<uint8_t> dst(size_t(outW) * outH * 3);
  for (int y = 0; y < outH; ++y) {
    for (int x = 0; x < outW; ++x) {
      int xs = o.flipX ? outW - 1 - x : x;
      int ys = o.flipY ? outH - 1 - y : y;
      int sx = o.swap ? ys : xs, sy = o.swap ? xs : ys;
      const uint8_t* p = &src[(size_t(sy) * w + sx) * 3];
      uint8_t* q = &dst[(size_t(y) * outW + x) * 3];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
  return dst;
}

bool readableFile(const std::string& path) {
  struct stat s{};
  return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode) && access(path.c_str(), R_OK) == 0;
}

const AVStream* firstVideoStream(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    // Cover art of an audio file is a picture, not a video track.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) return st;
  }
  return nullptr;
}

// The first presented frame of `st` within the tolerance after the track's start, or null.
FramePtr firstFrame(AVFormatContext* fmt, const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return nullptr;
  // Slice threads only: frame threads would delay the first frame by one frame per thread.
  dec->thread_count = 0;
  dec->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;

  int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  auto accept = [&](const AVFrame* f) {
    int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return true;  // no time at all: the first frame is the start
    return (ts - start) * av_q2d(st->time_base) <= kPosterToleranceAfter + 1e-9;
  };
  FramePtr frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  if (!frame || !pkt) return nullptr;
  bool draining = false;
  while (true) {
    int r = avcodec_receive_frame(dec.get(), frame.get());
    if (r == 0) return accept(frame.get()) ? std::move(frame) : nullptr;
    if (r == AVERROR_EOF || (r != AVERROR(EAGAIN))) return nullptr;
    if (draining) return nullptr;
    // Feed the next packet of the track, or the end of the stream.
    while (true) {
      int rr = av_read_frame(fmt, pkt.get());
      if (rr < 0) {
        avcodec_send_packet(dec.get(), nullptr);
        draining = true;
        break;
      }
      bool ours = pkt->stream_index == st->index;
      int sent = ours ? avcodec_send_packet(dec.get(), pkt.get()) : 0;
      av_packet_unref(pkt.get());
      if (ours && sent != AVERROR_INVALIDDATA) break;  // a broken packet: try the next one
    }
  }
}

// A colour field of a frame as the int libav stores it. libav passes a container's colour codes
// through without checking them against its own enums (a Matroska MatrixCoefficients of 128
// arrives as AVColorSpace 128), and loading such a value through the enum type is undefined: the
// value is read as an int and range-checked by the caller.
template <class Enum>
int storedValue(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int));
  int v = 0;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

// The frame's colour matrix for swscale; one libav does not name (or none) is swscale's default.
int colourMatrix(const AVFrame* f) {
  const int cs = storedValue(f->colorspace);
  return cs >= 0 && cs < AVCOL_SPC_NB && cs != AVCOL_SPC_UNSPECIFIED ? cs : SWS_CS_DEFAULT;
}

// The frame scaled to w x h as RGB rows, with the frame's colour matrix and range.
std::optional<std::vector<uint8_t>> toRgb(const AVFrame* f, int w, int h) {
  auto fmt = static_cast<AVPixelFormat>(f->format);
  std::unique_ptr<SwsContext, SwsFree> sws(
      sws_getContext(f->width, f->height, fmt, w, h, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return std::nullopt;
  const int* coeffs = sws_getCoefficients(colourMatrix(f));
  int* inv = nullptr; int* tbl = nullptr; int srcRange = 0, dstRange = 0, bright = 0, contrast = 0, sat = 0;
  if (sws_getColorspaceDetails(sws.get(), &inv, &srcRange, &tbl, &dstRange, &bright, &contrast, &sat) >= 0) {
    if (storedValue(f->color_range) == AVCOL_RANGE_JPEG) srcRange = 1;
    sws_setColorspaceDetails(sws.get(), coeffs, srcRange, tbl, 1, bright, contrast, sat);
  }
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int stride[4] = {w * 3, 0, 0, 0};
  if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, stride) != h) return std::nullopt;
  return rgb;
}

std::optional<double> durationOf(const AVFormatContext* fmt, const AVStream* st) {
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) return fmt->duration / double(AV_TIME_BASE);
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return st->duration * av_q2d(st->time_base);
  return std::nullopt;
}

}  // namespace

int32_t videoPosterCommand(Args args, Io& io) {
  auto opts = parseVideoPosterArgs(args);
  if (!opts) {
    io.errorLine(opts.error().message);
    return ExitCode::usage;
  }
  if (!readableFile(opts->path)) return videoError(io, "unreadable");

  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, opts->path.c_str(), nullptr, nullptr) < 0) return videoError(io, "no-video");
  std::unique_ptr<AVFormatContext, FormatClose> fmt(raw);
  const AVStream* st = firstVideoStream(fmt.get());
  // Containers with full headers (MP4, Matroska) describe their tracks without decoding; others
  // need a probe of the first packets.
  if (!st || st->codecpar->width <= 0 || st->codecpar->height <= 0 || st->codecpar->format < 0) {
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return videoError(io, "no-video");
    st = firstVideoStream(fmt.get());
  }
  if (!st || st->codecpar->width <= 0 || st->codecpar->height <= 0) return videoError(io, "no-video");

  AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
  double naturalW = st->codecpar->width * (sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0);
  double naturalH = st->codecpar->height;
  Transform t = transformOf(st);
  PixelSize shown = displayedVideoSize(naturalW, naturalH, t.a, t.b, t.c, t.d);
  Orientation o = orientationOf(t);

  FramePtr frame = firstFrame(fmt.get(), st);
  if (!frame) return videoError(io, "frame");
  // Scale in the stored orientation, then turn: the poster fits within width x width once upright.
  PixelSize upright = o.swap ? PixelSize{int(std::lround(naturalH)), int(std::lround(naturalW))}
                             : PixelSize{int(std::lround(naturalW)), int(std::lround(naturalH))};
  PixelSize poster = fitWithin(upright, opts->width);
  int sw = o.swap ? poster.height : poster.width, sh = o.swap ? poster.width : poster.height;
  auto rgb = toRgb(frame.get(), sw, sh);
  if (!rgb) return videoError(io, "frame");
  int ow = 0, oh = 0;
  std::vector<uint8_t> shownRgb = orient(*rgb, sw, sh, o, ow, oh);
  auto jpeg = jpegData(PixelRows{shownRgb.data(), ow, oh, size_t(ow) * 3, PixelLayout::rgb}, kPosterJpegQuality);
  if (!jpeg) return videoError(io, "encode");
  io.out(VideoPosterRecord::make(shown.width, shown.height, durationOf(fmt.get(), st), *jpeg).jsonLine());
  return ExitCode::ok;
}

}  // namespace deskaid
