#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellago {

// Files holding passwords are created, or brought back, to owner-only access.
enum class FileAccess { kShared, kOwnerOnly };

// Writes all of the data to an open descriptor, through short writes and
// interruptions; false on an error. The caller closes the descriptor.
bool WriteAll(int fd, std::string_view data);

// Creates or truncates the file and writes all of it; false on any failure.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view data, FileAccess access);
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates the missing folders of the path with the given mode.
void CreateFolders(const std::filesystem::path& path, unsigned mode);

}  // namespace pellago
