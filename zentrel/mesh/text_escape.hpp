#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace zentrel {

// A byte and the text that stands for it in an escaped string.
struct Escape {
    char byte;
    std::string_view text;
};

// Appends `s` to `out`, each byte listed in `escapes` written as its text; the other control
// characters (below 0x20, and 0x7f) go to `control(out, c)`, which writes them or throws.
template <class Control>
void append_escaped(std::string& out, std::string_view s, std::span<const Escape> escapes, Control control) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const auto e = std::find_if(escapes.begin(), escapes.end(), [ch](const Escape& x) { return x.byte == ch; });
        if (e != escapes.end())
            out += e->text;
        else if (c < 0x20 || c == 0x7f)
            control(out, c);
        else
            out += ch;
    }
}

// `s` as messages and the textual form of trees quote a name (without the quotes themselves):
// quotes, backslashes and the common controls escaped with a backslash, any other control
// character as \u{hex}, so that every byte of the name stays visible.
void append_backslash_escaped(std::string& out, std::string_view s);

}  // namespace zentrel
