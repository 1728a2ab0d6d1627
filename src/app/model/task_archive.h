#pragma once
// Text archives of the task file. They are Boost's text archives with two
// changes the stored files need: wide strings are UTF-16LE code units on
// every platform (Boost would copy 32-bit wchar_t here), and the header
// names archive library version 17, which is what the files have always
// carried. Strings read from a file are bounded by the file's own size.
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/level.hpp>

// A UTF-16 string is a primitive of the archive, written by the archive
// itself: no class information, never tracked.
BOOST_CLASS_IMPLEMENTATION(std::u16string, boost::serialization::primitive_type)

namespace pellago {

inline constexpr unsigned kStoredArchiveLibraryVersion = 17;

class TaskTextOArchive : public boost::archive::text_oarchive_impl<TaskTextOArchive> {
    using Base = boost::archive::text_oarchive_impl<TaskTextOArchive>;
    friend class boost::archive::detail::interface_oarchive<TaskTextOArchive>;
    friend class boost::archive::basic_text_oarchive<TaskTextOArchive>;
    friend class boost::archive::save_access;

public:
    // Writes the header; the stream should use the classic locale.
    explicit TaskTextOArchive(std::ostream& os);
    ~TaskTextOArchive() override = default;

    using Base::save;
    void save(const std::u16string& text);
};

class TaskTextIArchive : public boost::archive::text_iarchive_impl<TaskTextIArchive> {
    using Base = boost::archive::text_iarchive_impl<TaskTextIArchive>;
    friend class boost::archive::detail::interface_iarchive<TaskTextIArchive>;
    friend class boost::archive::basic_text_iarchive<TaskTextIArchive>;
    friend class boost::archive::load_access;

public:
    // Reads and checks the header; throws boost::archive::archive_exception.
    explicit TaskTextIArchive(std::istream& is);
    ~TaskTextIArchive() override = default;

    using Base::load;
    void load(std::string& text);
    void load(std::u16string& text);

private:
    void ReadBytes(std::string& out, std::size_t count);
};

}  // namespace pellago
