/*
 * Drives the ffmpeg command to make synthetic test clips and to fingerprint decoded video frames,
 * so tests can compare the frames of two inputs line by line.
 */
#include "support/test_media.h"

#include <sstream>

#include "support/daemon.h"

namespace pellago::test {

bool MakeTestMedia(const std::string& path, int seconds) {
    std::string duration = std::to_string(seconds);
    // Matroska gets MP2 audio and every other name AAC. -g 50 at 25 frames a second puts a key
    // frame every 2 s.
    bool mkv = path.size() > 4 && path.compare(path.size() - 4, 4, ".mkv") == 0;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25:duration=" + duration, "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=" + duration, "-c:v", "mpeg4",
                                     "-b:v", "400k", "-g", "50", "-c:a", mkv ? "mp2" : "aac", "-b:a", "64k", path};
    std::string output;
    return RunCommand(argv, &output) == 0;
}

std::vector<std::string> DecodedFrames(const std::string& input, const std::vector<std::string>& before,
                                       const std::vector<std::string>& after) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), before.begin(), before.end());
    // Options placed before -i apply to the input and those after -map to the output. Only the
    // first input's video is hashed.
    argv.insert(argv.end(), {"-i", input, "-map", "0:v"});
    argv.insert(argv.end(), after.begin(), after.end());
    argv.insert(argv.end(), {"-f", "framemd5", "-"});
    std::string output;
    if (RunCommand(argv, &output) != 0) return {};
    std::vector<std::string> frames;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines starting with '#' are framemd5's header.
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash: size and hash say what was decoded.
        size_t hash = line.rfind(',');
        // Finds the comma before the size column, so a line ending in ", 115200, <hash>" keeps "
        // 115200, <hash>" with its spaces. Lines with fewer than two commas are skipped.
        size_t size = hash == std::string::npos ? hash : line.rfind(',', hash - 1);
        if (size == std::string::npos) continue;
        frames.push_back(line.substr(size + 1));
    }
    return frames;
}

}  // namespace pellago::test
