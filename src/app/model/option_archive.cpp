/*
 * Reads and writes a Boost binary archive of options whose header is written and checked by hand.
 * The output constructor writes the signature string, a uint16_t library version, four type sizes
 * and an int32_t endianness check. The input constructor reads them in that order and rejects any
 * mismatch. Strings are stored as a uint32_t element count and then the raw units.
 */
#include "model/option_archive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>

namespace pellago {

namespace {

// Sizes of int, long, float and double, then the endianness check value,
// as the 32-bit build that wrote the files recorded them.
constexpr unsigned char kNativeSizes[4] = {4, 4, 4, 8};
// Stored as an int32_t 1; read on a machine of the other byte order it appears as 16777216, so the
// check fails.
constexpr int32_t kEndianCheck = 1;

// Reports bytes that cannot be a stored value as an input_stream_error through Boost's
// throw_exception.
[[noreturn]] void Damaged() {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

}  // namespace

OptionBinaryOArchive::OptionBinaryOArchive(std::ostream& os) : Base(os, boost::archive::no_header) {
    save(std::string(boost::archive::BOOST_ARCHIVE_SIGNATURE()));
    const uint16_t version = kStoredArchiveLibraryVersion;
    save_binary(&version, sizeof version);
    save_binary(kNativeSizes, sizeof kNativeSizes);
    save_binary(&kEndianCheck, sizeof kEndianCheck);
}

void OptionBinaryOArchive::SaveCount(std::size_t count) {
    // The count always takes four bytes, whatever the width of size_t, to match LoadCount.
    const auto value = static_cast<uint32_t>(count);
    save_binary(&value, sizeof value);
}

void OptionBinaryOArchive::save(const std::string& text) {
    SaveCount(text.size());
    save_binary(text.data(), text.size());
}

void OptionBinaryOArchive::save(const std::u16string& text) {
    SaveCount(text.size());
    // The count is in char16_t units and the bytes twice that: u"ab" stores 2, then 4 bytes.
    save_binary(text.data(), text.size() * sizeof(char16_t));
}

OptionBinaryIArchive::OptionBinaryIArchive(std::istream& is) : Base(is, boost::archive::no_header) {
    std::string signature;
    load(signature);
    if (signature != boost::archive::BOOST_ARCHIVE_SIGNATURE())
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature));
    uint16_t version = 0;
    load_binary(&version, sizeof version);
    // Version 0 and any version newer than the running library are refused; an accepted one is set
    // so later loads follow its layout.
    if (version == 0 || version > boost::archive::BOOST_ARCHIVE_VERSION())
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::unsupported_version));
    set_library_version(boost::serialization::library_version_type(version));
    unsigned char sizes[4];
    int32_t endian = 0;
    load_binary(sizes, sizeof sizes);
    load_binary(&endian, sizeof endian);
    if (std::memcmp(sizes, kNativeSizes, sizeof sizes) != 0 || endian != kEndianCheck)
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::incompatible_native_format));
}

uint32_t OptionBinaryIArchive::LoadCount() {
    uint32_t count = 0;
    load_binary(&count, sizeof count);
    return count;
}

void OptionBinaryIArchive::ReadBytes(std::string& out, std::size_t count) {
    // Growing slice by slice means a damaged count far beyond the file costs at most 64 KiB beyond
    // the bytes present before load_binary throws.
    constexpr std::size_t kSlice = 1 << 16;
    out.clear();
    while (out.size() < count) {
        std::size_t want = std::min(kSlice, count - out.size());
        std::size_t have = out.size();
        out.resize(have + want);
        load_binary(out.data() + have, want);  // throws when the file is short
    }
}

void OptionBinaryIArchive::load(bool& value) {
    unsigned char byte = 0;
    load_binary(&byte, 1);
    if (byte > 1) Damaged();
    value = byte != 0;
}

void OptionBinaryIArchive::load(std::string& text) { ReadBytes(text, LoadCount()); }

void OptionBinaryIArchive::load(std::u16string& text) {
    std::string bytes;
    // With a 64-bit size_t, widening before doubling keeps a count of 2147483648 or more from
    // wrapping in 32 bits.
    ReadBytes(bytes, std::size_t{LoadCount()} * 2);
    text.resize(bytes.size() / 2);
    std::memcpy(text.data(), bytes.data(), bytes.size());
}

}  // namespace pellago

// Instantiates the templates whose .ipp bodies are included above, for both archive classes.
template class boost::archive::detail::archive_serializer_map<pellago::OptionBinaryOArchive>;
template class boost::archive::basic_binary_oarchive<pellago::OptionBinaryOArchive>;
template class boost::archive::basic_binary_oprimitive<pellago::OptionBinaryOArchive, char, std::char_traits<char>>;
template class boost::archive::detail::archive_serializer_map<pellago::OptionBinaryIArchive>;
template class boost::archive::basic_binary_iarchive<pellago::OptionBinaryIArchive>;
template class boost::archive::basic_binary_iprimitive<pellago::OptionBinaryIArchive, char, std::char_traits<char>>;
