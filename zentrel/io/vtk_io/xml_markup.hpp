#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentrel/io/file_access.hpp"

namespace zentrel::io {

// Deeper element nesting is refused: walks over the document must not exhaust the stack.
inline constexpr std::size_t kMaxXmlDepth = 1024;

// The characters XML counts as white space.
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A run of bytes of the file.
struct Span {
    std::uint64_t offset = 0, size = 0;
};

// The markup of a VTK XML file: the text before its appended data (all of a file without any),
// without the character data of its DataArray elements. That data stays in the file, located by
// spans, and is decoded from there through a bounded window: an inline array never has to be
// held as text. Only its line breaks stay in the markup, so that parser errors keep their lines.
struct XmlMarkup {
    std::string markup;
    // The character data of each DataArray element, in document order, as runs of the file.
    // Empty `arrays` with `whole` set: the markup keeps the character data (files whose array
    // text holds character references or CDATA sections, or a document type).
    std::vector<std::vector<Span>> arrays;
    bool whole = false;
    std::optional<std::uint64_t> appended_start;  // where the appended data starts in the file
    bool appended_b64 = false;
};

// Reads the markup from the start of the file through a window of `window` bytes.
XmlMarkup read_markup(ByteSource& src, std::size_t window);

// The bytes of some runs of another source, one after the other.
class SpansSource final : public ByteSource {
public:
    SpansSource(ByteSource& file, const std::vector<Span>& spans);
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) override;
    const char* direct() const override;

private:
    ByteSource& file_;
    const std::vector<Span>& spans_;
    std::uint64_t size_ = 0;
};

}  // namespace zentrel::io
