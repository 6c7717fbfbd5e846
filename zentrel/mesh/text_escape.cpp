#include "zentrel/mesh/text_escape.hpp"

namespace zentrel {

void append_backslash_escaped(std::string& out, std::string_view s) {
    static constexpr Escape kEscapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},
                                          {'\r', "\\r"}, {'\t', "\\t"},  {'\0', "\\0"}};
    append_escaped(out, s, kEscapes, [](std::string& o, unsigned char c) {
        static constexpr char kHex[] = "0123456789abcdef";
        o += "\\u{";
        if (c >> 4) o += kHex[c >> 4];
        o += kHex[c & 15];
        o += '}';
    });
}

}  // namespace zentrel
