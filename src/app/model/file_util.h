#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellago {

// Files holding passwords are created, or brought back, to owner-only access.
enum class FileAccess { kShared, kOwnerOnly };

// Creates or truncates the file and writes all of it; false on any failure.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view data, FileAccess access);
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates the missing folders of the path with the given mode.
void CreateFolders(const std::filesystem::path& path, unsigned mode);

}  // namespace pellago
