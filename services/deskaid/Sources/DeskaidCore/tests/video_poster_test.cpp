// Video posters of clips made at test time with ffmpeg, checked against ffmpeg's own first frame
// (auto-rotated and scaled to the same size), plus the failure answers.
#include "services/deskaid/Sources/DeskaidCore/records.hpp"
#include "services/deskaid/Sources/DeskaidCore/tests/support.hpp"
#include "services/deskaid/Sources/DeskaidCore/video_poster.hpp"

#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace deskaid {
namespace {

using V = std::vector<std::string>;

class VideoPosterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    auto ff = [](V args) {
      args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
      auto r = test::run(args);
      if (r.status != 0) ADD_FAILURE() << r.err;
    };
    // Five frames at 10 fps: 0.5 s. A diagonal colour gradient with a grey block near one corner:
    // any wrong turn or mirror shows, while the colours stay smooth enough that chroma subsampling
    // (which JPEG decoders undo differently) does not dominate the comparison.
    const std::string picture = ",drawbox=x=iw/10:y=ih/8:w=iw/5:h=ih/4:color=gray:t=fill";
    ff({"-f", "lavfi", "-i", "gradients=size=320x180:rate=10:seed=7" + picture, "-frames:v", "5", "-c:v", "libx264",
        "-preset", "ultrafast", "-pix_fmt", "yuv420p", path("plain.mp4")});
    // The container's rotation tag becomes the track matrix when remuxing.
    ff({"-i", path("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", path("turned.mp4")});
    // A phone's portrait clip: stored 1920 x 1080 with a quarter-turn transform.
    ff({"-f", "lavfi", "-i", "gradients=size=1920x1080:rate=30:seed=3" + picture, "-frames:v", "3", "-c:v",
        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path("landscape.mp4")});
    ff({"-i", path("landscape.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=270", path("phone.mp4")});
    ff({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", path("audio.m4a")});
    // A Matroska track whose colour matrix code is one libav names no value for: the element
    // MatrixCoefficients (55 B1, one byte long) of a BT.709 clip, its 1 made 128.
    ff({"-f", "lavfi", "-i", "gradients=size=48x32:rate=10:seed=7", "-frames:v", "2", "-c:v", "ffv1", "-colorspace",
        "bt709", path("bt709.mkv")});
    std::string mkv = test::readFile(path("bt709.mkv"));
    if (auto at = mkv.find("\x55\xB1\x81\x01"); at != std::string::npos) {
      mkv[at + 3] = '\x80';
      test::writeFile(path("matrix128.mkv"), mkv);
    }
    test::writeFile(dir_->path() / "notes.txt", "not a video\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

  static test::Rgb ffmpegFirstFrame(const std::string& file, int w, int h) {
    auto r = test::run({"ffmpeg", "-v", "error", "-i", file, "-frames:v", "1", "-vf",
                        "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bicubic", "-f", "rawvideo",
                        "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return test::Rgb{w, h, std::vector<uint8_t>(r.out.begin(), r.out.end())};
  }

  static test::TempDir* dir_;
};

test::TempDir* VideoPosterTest::dir_ = nullptr;

TEST_F(VideoPosterTest, PosterMatchesFfmpegsFirstFrame) {
  struct Case {
    const char* file;
    V args;
    int videoW, videoH;  // the record's displayed size
    int jpegW, jpegH;    // the poster's own size
    double seconds;
  };
  const Case cases[] = {
      {"plain.mp4", {}, 320, 180, 320, 180, 0.5},  // never scaled up
      {"plain.mp4", {"--width", "160"}, 320, 180, 160, 90, 0.5},
      {"turned.mp4", {"--width", "100"}, 180, 320, 56, 100, 0.5},
      {"phone.mp4", {}, 1080, 1920, 360, 640, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    V args = c.args;
    args.push_back(path(c.file));
    RecordingIo io;
    ASSERT_EQ(videoPosterCommand(args, io), 0) << (io.errors.empty() ? "" : io.errors[0]);
    ASSERT_EQ(io.writes.size(), 1u);
    auto rec = VideoPosterRecord::fromJsonLine(io.writes[0]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->width, c.videoW);
    EXPECT_EQ(rec->height, c.videoH);
    EXPECT_EQ(rec->seconds, c.seconds);
    auto jpeg = pv::base64Decode(rec->jpeg);
    ASSERT_TRUE(jpeg);
    auto ours = test::decodeJpeg(std::string(pv::text(*jpeg)));
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->width, c.jpegW);
    EXPECT_EQ(ours->height, c.jpegH);
    EXPECT_GT(test::psnr(*ours, ffmpegFirstFrame(path(c.file), c.jpegW, c.jpegH)), 30.0);
  }
}

// libav hands such codes on as they are; the poster is made as for a clip without one.
TEST_F(VideoPosterTest, ColourCodeOutsideLibavsNamesIsNoCode) {
  ASSERT_TRUE(std::filesystem::exists(path("matrix128.mkv")));
  RecordingIo io;
  ASSERT_EQ(videoPosterCommand(V{path("matrix128.mkv")}, io), 0) << (io.errors.empty() ? "" : io.errors[0]);
  auto rec = VideoPosterRecord::fromJsonLine(io.stdoutText());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->width, 48);
  EXPECT_EQ(rec->height, 32);
}

TEST_F(VideoPosterTest, Failures) {
  struct Case { V args; int32_t status; std::string error; };
  const Case cases[] = {
      {{path("missing.mp4")}, 7, "video-error unreadable"},
      {{dir_->path().string()}, 7, "video-error unreadable"},  // a folder is no file
      {{path("audio.m4a")}, 7, "video-error no-video"},
      {{path("notes.txt")}, 7, "video-error no-video"},
      {{path("plain.mp4"), path("turned.mp4")}, 1, "unexpected " + path("turned.mp4")},
      {{"--width", "1601", path("plain.mp4")}, 1, "--width needs a number from 64 to 1600"},
  };
  for (const auto& c : cases) {
    RecordingIo io;
    EXPECT_EQ(videoPosterCommand(c.args, io), c.status) << c.error;
    EXPECT_EQ(io.errors, V{c.error});
    EXPECT_TRUE(io.writes.empty()) << c.error;
  }
}

}  // namespace
}  // namespace deskaid
