// Torrent files as the windows read them before a task is made.
#include <gtest/gtest.h>

#include <string>

#include "model/engine_interface.h"
#include "model/text_convert.h"
#include "model/torrent_contents.h"
#include "support/temp_dir.h"

namespace pellago {
namespace {

std::string S(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string Single(const std::string& pieceLength, size_t digests) {
    return "d" + S("info") + "d" + S("length") + "i100000e" + S("name") + S("x.bin") + S("piece length") + "i" +
           pieceLength + "e" + S("pieces") + S(std::string(digests * 20, 'p')) + "ee";
}

// A torrent the dialogs showed as fine brought the program down once its
// task started: it must not load here at all.
TEST(TorrentContents, ATorrentThatCannotBeDownloadedDoesNotLoad) {
    struct Case {
        const char* what;
        std::string torrent;
        bool loads;
    };
    const Case cases[] = {
        {"usable", Single("32768", 4), true},
        {"piece length 0", Single("0", 4), false},
        {"negative piece length", Single("-32768", 4), false},
        {"a digest short", Single("32768", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::WriteFile(dir.File("x.torrent"), c.torrent);
        TorrentContents contents(DefaultEngine(), Utf8ToUtf16(dir.File("x.torrent")));
        EXPECT_EQ(contents.IsLoaded(), c.loads);
        EXPECT_EQ(contents.Files().size(), c.loads ? 1u : 0u);
    }
}

}  // namespace
}  // namespace pellago
