#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pellago::test {

// Test-pattern video with a tone, made by ffmpeg: 320x240 at 25 frames a
// second, a key frame every 2 s. ".mp4" (MPEG-4 Part 2 and AAC, index at
// the end as ffmpeg writes it) or ".mkv" (MPEG-4 Part 2 and MP2). False
// when ffmpeg failed.
bool MakeTestMedia(const std::string& path, int seconds);

// The decoded frames' MD5 lines of ffmpeg's framemd5 muxer for `input` (a
// file or URL), with `before` as input options (like "-ss", "30") and
// `after` as output options (like "-frames:v", "1"). Only the data lines,
// without their time stamps' stream-specific columns. Empty on failure.
std::vector<std::string> DecodedFrames(const std::string& input, const std::vector<std::string>& before = {},
                                       const std::vector<std::string>& after = {});

}  // namespace pellago::test
