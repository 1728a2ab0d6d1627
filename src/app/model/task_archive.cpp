/*
 * Implements the task-file text archives. The output constructor turns off Boost's header and
 * writes the signature and the fixed library version 17 itself. A UTF-16 string is written as its
 * unit count, one separator, then two raw bytes per unit, low byte first. The input side reads
 * that header back through init() and reads narrow and wide strings as a count followed by raw
 * bytes, taken in bounded slices and checked against a short stream. The explicit instantiations
 * at the end compile Boost's archive templates for these two types.
 */
#include "model/task_archive.h"

#include <algorithm>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/basic_text_oarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/impl/text_oarchive_impl.ipp>

namespace pellago {

// no_header stops Boost writing its own header, so the signature and version 17 below are the
// file's header whatever version the linked Boost would name.
TaskTextOArchive::TaskTextOArchive(std::ostream& os) : Base(os, boost::archive::no_header) {
    const std::string signature(boost::archive::BOOST_ARCHIVE_SIGNATURE());
    *this << signature;
    const unsigned version = kStoredArchiveLibraryVersion;
    *this << version;
}

void TaskTextOArchive::save(const std::u16string& text) {
    const std::size_t size = text.size();
    *this << size;
    // Puts the single separator after the count; load skips exactly that one character.
    newtoken();
    char bytes[512];
    for (std::size_t done = 0; done < size;) {
        // The 512-byte buffer takes 256 units per write, so 600 units go out as 256, 256 and 88.
        std::size_t n = std::min(size - done, sizeof bytes / 2);
        for (std::size_t i = 0; i < n; ++i) {
            // Low byte first on every host: u'A' (0x0041) is written as 0x41 0x00.
            bytes[2 * i] = static_cast<char>(text[done + i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[done + i] >> 8);
        }
        os.write(bytes, static_cast<std::streamsize>(2 * n));
        done += n;
    }
}

// init() reads and checks the signature and version that TaskTextOArchive's constructor wrote.
TaskTextIArchive::TaskTextIArchive(std::istream& is) : Base(is, 0) { init(); }

// Reads in slices so that a damaged count cannot make us allocate more than
// the file actually holds.
void TaskTextIArchive::ReadBytes(std::string& out, std::size_t count) {
    // The string grows by at most 64 KiB beyond what was actually read, so a count of billions
    // from a damaged file fails on the first short read.
    constexpr std::size_t kSlice = 1 << 16;
    out.clear();
    while (out.size() < count) {
        std::size_t want = std::min(kSlice, count - out.size());
        std::size_t have = out.size();
        out.resize(have + want);
        is.read(out.data() + have, static_cast<std::streamsize>(want));
        // On a short read the exception leaves out holding only the bytes that arrived.
        if (static_cast<std::size_t>(is.gcount()) != want)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }
}

void TaskTextIArchive::load(std::string& text) {
    std::size_t size = 0;
    *this >> size;
    // Without this skip the separating space would be read as the first byte of the text.
    is.get();  // the single separating space
    ReadBytes(text, size);
}

void TaskTextIArchive::load(std::u16string& text) {
    std::size_t size = 0;
    *this >> size;
    is.get();
    // A larger count would wrap when doubled for the byte count below.
    if (size > SIZE_MAX / 2)
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    std::string bytes;
    ReadBytes(bytes, size * 2);
    text.resize(size);
    // Each pair is put back together low byte first: 0x41 0x00 gives u'A'.
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
}

}  // namespace pellago

// These instantiations give the other files the Boost archive code for the two archive types.
template class boost::archive::detail::archive_serializer_map<pellago::TaskTextOArchive>;
template class boost::archive::basic_text_oarchive<pellago::TaskTextOArchive>;
template class boost::archive::text_oarchive_impl<pellago::TaskTextOArchive>;
template class boost::archive::detail::archive_serializer_map<pellago::TaskTextIArchive>;
template class boost::archive::basic_text_iarchive<pellago::TaskTextIArchive>;
template class boost::archive::text_iarchive_impl<pellago::TaskTextIArchive>;
