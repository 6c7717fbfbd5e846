#pragma once

#include <cstddef>
#include <vector>

#include "zentrel/io/file_access.hpp"

namespace zentrel::io {

// Decodes base64 text on demand from a stream. Whitespace is skipped, and a padded group ends
// one encoded chunk without ending the stream: writers encode a header and its data as separate
// chunks.
class Base64Reader {
public:
    explicit Base64Reader(InputStream& in) : in_(in) {}

    // Writes exactly n decoded bytes; fails on invalid text or when it runs out.
    void read_into(unsigned char* dst, std::size_t n);
    // Appends exactly n decoded bytes to out.
    void read(std::size_t n, std::vector<unsigned char>& out);
    // An upper bound of the bytes still available, for checking declared sizes.
    std::size_t max_remaining() const { return in_.remaining() / 4 * 3 + 3 + pending_; }

private:
    bool next_group();
    std::size_t decode_whole_groups(unsigned char* dst, std::size_t n);

    InputStream& in_;
    unsigned char group_[3] = {};
    std::size_t pending_ = 0, taken_ = 0;
};

}  // namespace zentrel::io
