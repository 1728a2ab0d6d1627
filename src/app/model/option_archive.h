#pragma once
// Binary archives of the options file, laid out as the stored files are:
// the header and every count are 32-bit (the files come from a 32-bit
// build), wide strings are UTF-16LE, fixed-width values little-endian.
// The 0x0A <-> 0x0D 0x0A translation of the file is applied outside.
#include <bit>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include <boost/archive/binary_iarchive_impl.hpp>
#include <boost/archive/binary_oarchive_impl.hpp>

#include "model/task_archive.h"  // std::u16string as a primitive

namespace pellago {

static_assert(std::endian::native == std::endian::little, "the options file is little-endian");

class OptionBinaryOArchive
    : public boost::archive::binary_oarchive_impl<OptionBinaryOArchive, char, std::char_traits<char>> {
    using Base = boost::archive::binary_oarchive_impl<OptionBinaryOArchive, char, std::char_traits<char>>;
    friend class boost::archive::detail::interface_oarchive<OptionBinaryOArchive>;
    friend class boost::archive::basic_binary_oarchive<OptionBinaryOArchive>;
    friend class boost::archive::basic_binary_oprimitive<OptionBinaryOArchive, char, std::char_traits<char>>;
    friend class boost::archive::save_access;

public:
    explicit OptionBinaryOArchive(std::ostream& os);
    ~OptionBinaryOArchive() override = default;

    using Base::save;
    void save(const std::string& text);
    void save(const std::u16string& text);

private:
    void SaveCount(std::size_t count);
};

class OptionBinaryIArchive
    : public boost::archive::binary_iarchive_impl<OptionBinaryIArchive, char, std::char_traits<char>> {
    using Base = boost::archive::binary_iarchive_impl<OptionBinaryIArchive, char, std::char_traits<char>>;
    friend class boost::archive::detail::interface_iarchive<OptionBinaryIArchive>;
    friend class boost::archive::basic_binary_iarchive<OptionBinaryIArchive>;
    friend class boost::archive::basic_binary_iprimitive<OptionBinaryIArchive, char, std::char_traits<char>>;
    friend class boost::archive::load_access;

public:
    // Reads and checks the header; throws boost::archive::archive_exception.
    explicit OptionBinaryIArchive(std::istream& is);
    ~OptionBinaryIArchive() override = default;

    using Base::load;
    void load(bool& value);
    void load(std::string& text);
    void load(std::u16string& text);

private:
    uint32_t LoadCount();
    void ReadBytes(std::string& out, std::size_t count);
};

}  // namespace pellago
