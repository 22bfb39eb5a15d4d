// Seeds of video_poster_fuzz: small clips made with ffmpeg as the video tests make theirs (H.264
// in MP4, the same with a quarter-turn and a three-quarter-turn track matrix, a clip with a
// sample aspect, MPEG-4 in Matroska, Motion JPEG in AVI, FFV1 with a BT.709 matrix and with a
// matrix code libav does not name, an animated GIF, audio alone) and a text file, each behind a
// width byte. Frames are 48 x 32 and few, so that the seeds stay small.
#include "services/deskaid/Sources/DeskaidCore/fuzz/made_seeds.hpp"

#include "common/fuzz_seeds.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using V = std::vector<std::string>;
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::string source = "gradients=size=48x32:rate=10:seed=7,drawbox=x=4:y=4:w=10:h=8:color=gray:t=fill";
  // Named by their container (ffmpeg picks it by the extension); removed once read.
  auto tmp = [&](const std::string& name) { return dir + "/made-" + name; };
  auto ff = [](V args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    return deskaid::fuzz::runQuietly(args);
  };
  const V made[] = {
      {"-f", "lavfi", "-i", source, "-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       tmp("plain.mp4")},
      {"-i", tmp("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", tmp("turned.mp4")},
      {"-i", tmp("plain.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=270", tmp("phone.mp4")},
      {"-f", "lavfi", "-i", source, "-frames:v", "2", "-vf", "setsar=4/3", "-c:v", "libx264", "-preset", "ultrafast",
       tmp("aspect.mp4")},
      {"-f", "lavfi", "-i", source, "-frames:v", "2", "-c:v", "mpeg4", tmp("clip.mkv")},
      {"-f", "lavfi", "-i", source, "-frames:v", "2", "-c:v", "mjpeg", tmp("clip.avi")},
      {"-f", "lavfi", "-i", source, "-frames:v", "2", "-c:v", "ffv1", "-colorspace", "bt709", tmp("ffv1.mkv")},
      {"-f", "lavfi", "-i", source, "-frames:v", "3", tmp("clip.gif")},
      {"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", tmp("audio.m4a")},
  };
  std::vector<std::string> clips;
  for (const V& args : made) {
    if (ff(args)) {
      if (auto bytes = deskaid::fuzz::readWhole(args.back())) clips.push_back(*bytes);
    }
  }
  for (const V& args : made) std::remove(args.back().c_str());
  // The FFV1 clip again with a colour matrix code libav names no value for (MatrixCoefficients,
  // 55 B1, one byte: 1 made 128).
  for (size_t i = 0, n = clips.size(); i < n; ++i) {
    if (auto at = clips[i].find("\x55\xB1\x81\x01"); at != std::string::npos) {
      std::string odd = clips[i];
      odd[at + 3] = '\x80';
      clips.push_back(odd);
    }
  }
  clips.push_back("not a video\n");
  std::vector<std::string> seeds;
  for (size_t i = 0; i < clips.size(); ++i) seeds.push_back(static_cast<char>(i % 8) + clips[i]);
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
