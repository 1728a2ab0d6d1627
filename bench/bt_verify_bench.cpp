// SHA-1 verification of a torrent already on disk, the way a task checks
// its pieces (the disk worker, one block at a time), against OpenSSL's
// SHA-1 over the same pieces already in memory.
// Usage: bt_verify_bench TORRENT SAVE_DIR verify|memory
// SAVE_DIR holds the torrent's file, or its folder for a multi-file
// torrent. Prints one line:
//   <mode> <bytes> <seconds> <MB/s> <pieces passed>/<pieces>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bittorrent/disk_service.h"
#include "bittorrent/sha1.h"
#include "bittorrent/torrent_core.h"
#include "bittorrent/torrent_metainfo.h"
#include "bittorrent/torrent_storage.h"
#include "core/network_thread.h"

using namespace quarvel;

namespace {

std::unique_ptr<TorrentStorage> MakeStorage(const TorrentMetainfo& info, const std::string& base) {
    std::vector<StorageFile> files;
    for (size_t file = 0; file < info.Files().size(); ++file)
        files.push_back({TorrentCore::StoragePath(info, file), info.Files()[file].m_nLength});
    auto storage = std::make_unique<TorrentStorage>(base, std::move(files));
    // Read-only, as a complete torrent's files are.
    for (size_t i = 0; i < storage->FileCount(); ++i) storage->SetFileMode(i, TorrentStorage::kReadOnly);
    return storage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TORRENT SAVE_DIR verify|memory\n", argv[0]);
        return 2;
    }
    TorrentMetainfo info;
    if (!info.Load(argv[1]) || info.CheckUsable() != 0) {
        fprintf(stderr, "cannot load %s (%d)\n", argv[1], info.GetError());
        return 1;
    }
    std::string mode = argv[3];
    PieceLayout layout = PieceLayout::ForTorrent(info.TotalLength(), info.PieceLength());
    std::vector<std::string> digests;
    info.GetPieceHashes(digests);
    int64_t pieces = layout.PieceCount();
    int64_t passed = 0;
    double seconds = 0;

    if (mode == "verify") {
        NetworkThread thread;
        thread.Start();
        ClosureTarget control(&thread);
        Win32Event done;
        std::unique_ptr<DiskService> disk;
        int64_t finished = 0;
        auto start = std::chrono::steady_clock::now();
        control.RunSync([&] {
            // No cache: every block comes from the files.
            disk = std::make_unique<DiskService>(&thread, MakeStorage(info, argv[2]), layout, info.Pieces(), 0);
            disk->Start();
            for (int64_t piece = 0; piece < pieces; ++piece)
                disk->VerifyPiece(piece, [&](bool ok, int32_t) {
                    passed += ok;
                    if (++finished == pieces) done.Set();
                });
        });
        if (pieces > 0) done.Wait();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        control.RunSync([&] { disk.reset(); });
        thread.Stop();
    } else if (mode == "memory") {
        // Read in runs of whole pieces (untimed), then hash them from memory.
        auto storage = MakeStorage(info, argv[2]);
        int64_t run = std::max<int64_t>(1, (64 << 20) / layout.PieceLength()) * layout.PieceLength();
        std::string buffer;
        Sha1 sha;
        for (int64_t offset = 0; offset < layout.TotalLength(); offset += run) {
            int64_t length = std::min(run, layout.TotalLength() - offset);
            buffer.resize(static_cast<size_t>(length));
            if (!storage->ReadAt(offset, buffer.data(), length)) {
                fprintf(stderr, "read failed (%d)\n", storage->GetError());
                return 1;
            }
            auto start = std::chrono::steady_clock::now();
            for (int64_t at = 0; at < length; at += layout.PieceLength()) {
                int64_t piece = (offset + at) / layout.PieceLength();
                sha.Update(buffer.data() + at, static_cast<size_t>(layout.PieceSize(piece)));
                passed += sha.Final() == digests[static_cast<size_t>(piece)];
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    } else {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    printf("%s %lld %.4f %.1f %lld/%lld\n", mode.c_str(), static_cast<long long>(layout.TotalLength()), seconds,
           layout.TotalLength() / seconds / 1e6, static_cast<long long>(passed), static_cast<long long>(pieces));
    return passed == pieces ? 0 : 1;
}
