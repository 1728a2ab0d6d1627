// The FTP reply reader: the same bytes fed whole, in two pieces and byte by
// byte must give the same replies. Input: one byte choosing the split, then
// what a server sends on the control connection.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "url/ftp_reply_reader.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Reply {
    int32_t code;
    std::string text;
    std::string lines;
    bool operator==(const Reply&) const = default;
};

struct Read {
    std::vector<Reply> replies;
    int32_t error;
    bool operator==(const Read&) const = default;
};

Read ReadAll(std::span<const std::string_view> pieces) {
    quarvel::FtpReplyReader reader;
    Read result{{}, 0};
    for (std::string_view piece : pieces) {
        while (!piece.empty() && !reader.Failed()) {
            size_t taken = reader.Feed(piece);
            Check(taken <= piece.size());
            piece.remove_prefix(taken);
            if (!reader.Ready()) {
                // Short of a reply it takes everything, unless it failed.
                Check(piece.empty() || reader.Failed());
                break;
            }
            Check(reader.Code() >= 100 && reader.Code() < 600);
            Check(reader.Lines().size() <= quarvel::FtpReplyReader::kMaxReply + 1);
            result.replies.push_back({reader.Code(), reader.Text(), reader.Lines()});
            reader.Next();
        }
    }
    result.error = reader.GetError();
    Check(reader.Failed() == (result.error != 0));
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = data[0] % (input.size() + 1);

    std::string_view whole[] = {input};
    Read one = ReadAll(whole);
    std::string_view halves[] = {input.substr(0, cut), input.substr(cut)};
    Check(ReadAll(halves) == one);
    if (input.size() <= 1024) {
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
        Check(ReadAll(bytes) == one);
    }
    return 0;
}
