#pragma once
#include <string>
#include <string_view>

namespace quarvel {

// A path component from a torrent, made harmless as one name inside the
// save folder: "/" and NUL become "_", and "", "." and ".." become "_".
std::string SafePathComponent(std::string_view component);
std::u16string SafePathComponent(std::u16string_view component);

// Opens `relative` (components separated by "/", each already safe) below
// the folder `directory`, never leaving it: no component may be a symbolic
// link, every folder on the way must be a real folder, and the file must be
// a regular file. With `create`, missing folders and the file are made.
// Returns the descriptor, or -1 with the errno in `error`.
int OpenBeneath(int directory, std::string_view relative, bool write, bool create, int& error);

}  // namespace quarvel
