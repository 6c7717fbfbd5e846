#include "zentrel/io/vtk_io/xml_markup.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "zentrel/mesh/error.hpp"

namespace zentrel::io {

namespace {

bool is_name_end(char c) { return is_xml_space(c) || c == '/' || c == '>'; }

// Walks the file's markup once, copying it out except for the character data directly inside
// DataArray elements, which is recorded as spans. It knows comments, processing instructions and
// quoted attribute values, so that it sees the elements a parser sees; anything it does not
// follow (CDATA, document types, character references in array data) sends the file down the
// whole-text path, which the parser then judges.
class Scanner {
public:
    Scanner(ByteSource& src, std::size_t window, XmlMarkup& out) : in_(src, 0, window), out_(out) {}

    // False when the file needs its text whole. Stops at the AppendedData start tag, consumed.
    bool run(std::string& appended_tag) {
        std::vector<std::int64_t> open;  // per open element: its DataArray number, or -1
        for (;;) {
            std::vector<Span>* array = !open.empty() && open.back() >= 0 ? &out_.arrays[open.back()] : nullptr;
            if (!text(array)) return !whole_;
            if (!in_.ensure(4)) {
                copy_rest();
                return true;
            }
            std::string_view w = in_.window();
            if (w[1] == '/') {
                tag();
                if (!open.empty()) open.pop_back();
            } else if (w[1] == '?') {
                copy_through("?>", 2);
            } else if (w.starts_with("<!--")) {
                copy_through("-->", 4);
            } else if (w[1] == '!') {
                return false;
            } else {
                const std::size_t at = out_.markup.size();
                auto [name, empty] = tag();
                if (name == "AppendedData") {
                    appended_tag = out_.markup.substr(at);
                    out_.markup.resize(at);
                    return true;
                }
                std::int64_t number = -1;
                if (name == "DataArray") {
                    number = static_cast<std::int64_t>(out_.arrays.size());
                    out_.arrays.emplace_back();
                }
                if (!empty) {
                    if (open.size() >= kMaxXmlDepth)
                        throw Error("XML nesting deeper than " + std::to_string(kMaxXmlDepth) + " levels");
                    open.push_back(number);
                }
            }
        }
    }

    InputStream& stream() { return in_; }

private:
    // Character data up to the next '<' (false at the end of the file): copied, or, inside a
    // DataArray, recorded as a span with only its line breaks and final indent copied.
    bool text(std::vector<Span>* array) {
        const std::uint64_t start = in_.position();
        std::uint64_t size = 0, lines = 0, tail = 0;
        bool tail_blank = true, found = false;
        while (!found && in_.ensure(1)) {
            std::string_view w = in_.window();
            const char* lt = static_cast<const char*>(std::memchr(w.data(), '<', w.size()));
            found = lt != nullptr;
            std::string_view run = found ? w.substr(0, static_cast<std::size_t>(lt - w.data())) : w;
            if (!array) {
                out_.markup.append(run);
            } else {
                if (std::memchr(run.data(), '&', run.size())) whole_ = true;
                lines += static_cast<std::uint64_t>(std::count(run.begin(), run.end(), '\n'));
                std::size_t nl = run.rfind('\n');
                std::string_view after = nl == std::string_view::npos ? run : run.substr(nl + 1);
                if (nl != std::string_view::npos) tail = 0, tail_blank = true;
                tail += after.size();
                tail_blank =
                    tail_blank && std::all_of(after.begin(), after.end(), [](char c) { return c == ' ' || c == '\t'; });
                size += run.size();
            }
            in_.consume(run.size());
        }
        if (array && size) {
            array->push_back({start, size});
            out_.markup.append(lines, '\n');
            if (tail_blank && tail <= 4096) out_.markup.append(tail, ' ');
        }
        return found && !whole_;
    }

    // A tag from its '<' through its '>', outside quoted values; its name, and whether it closes
    // itself.
    std::pair<std::string, bool> tag() {
        std::string name;
        bool naming = true, empty = false;
        char quote = 0, last = 0;
        std::size_t i = 1;  // past the '<'
        if (in_.window().size() > 1 && in_.window()[1] == '/') i = 2;
        for (;;) {
            if (!in_.ensure(1)) return {name, false};
            std::string_view w = in_.window();
            for (; i < w.size(); ++i) {
                char c = w[i];
                if (naming) {
                    if (is_name_end(c) || name.size() > 64)
                        naming = false;
                    else
                        name += c;
                }
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    empty = last == '/';
                    out_.markup.append(w.substr(0, i + 1));
                    in_.consume(i + 1);
                    return {name, empty};
                }
                last = c;
            }
            out_.markup.append(w);
            in_.consume(w.size());
            i = 0;
        }
    }

    // Copies through the first `end` that starts at or after `from` (past the opening).
    void copy_through(std::string_view end, std::size_t from) {
        for (;;) {
            if (!in_.ensure(from + end.size())) return copy_rest();
            std::string_view w = in_.window();
            std::size_t p = w.find(end, from);
            std::size_t take = p == std::string_view::npos ? w.size() - (end.size() - 1) : p + end.size();
            out_.markup.append(w.substr(0, take));
            in_.consume(take);
            if (p != std::string_view::npos) return;
            from = 0;
        }
    }

    void copy_rest() {
        while (in_.ensure(1)) {
            out_.markup.append(in_.window());
            in_.consume(in_.window().size());
        }
    }

    InputStream in_;
    XmlMarkup& out_;
    bool whole_ = false;
};

// After the AppendedData start tag: its encoding, and where its data starts (past the '_').
void appended_start(std::string tag, InputStream& in, XmlMarkup& out) {
    if (!tag.empty() && tag.back() == '>') tag.pop_back();
    if (!tag.empty() && tag.back() == '/') tag.pop_back();
    tag += "/>";
    pugi::xml_document ad_doc;
    if (!ad_doc.load_buffer(tag.data(), tag.size(), pugi::parse_default, pugi::encoding_utf8))
        throw Error("invalid AppendedData element");
    std::string_view enc = ad_doc.child("AppendedData").attribute("encoding").value();
    if (enc == "base64")
        out.appended_b64 = true;
    else if (enc != "raw")
        throw Error("unknown AppendedData encoding \"" + std::string(enc) + "\"");
    while (in.ensure(1) && is_xml_space(in.window()[0])) in.consume(1);
    if (!in.ensure(1) || in.window()[0] != '_') throw Error("the appended data does not start with \"_\"");
    out.appended_start = in.position() + 1;
}

// The whole-text reading, for files the scanner does not follow: the text up to AppendedData.
void read_whole(ByteSource& src, std::size_t window, XmlMarkup& out) {
    constexpr std::string_view kTag = "<AppendedData";
    out = XmlMarkup{};
    out.whole = true;
    InputStream in(src, 0, window);
    std::string& text = out.markup;
    std::size_t ad = std::string::npos;
    for (std::size_t from = 0; ad == std::string::npos && in.ensure(1);) {
        text.append(in.window());
        in.consume(in.window().size());
        ad = text.find(kTag, from);
        from = text.size() >= kTag.size() ? text.size() - kTag.size() + 1 : 0;
    }
    if (ad == std::string::npos) return;
    // Back to the tag, and through it.
    in.seek(ad);
    text.resize(ad);
    std::string tag;
    for (std::size_t gt = std::string::npos; gt == std::string::npos;) {
        if (!in.ensure(1)) throw Error("truncated AppendedData element");
        std::string_view w = in.window();
        gt = w.find('>');
        std::size_t take = gt == std::string_view::npos ? w.size() : gt + 1;
        tag.append(w.substr(0, take));
        in.consume(take);
    }
    appended_start(std::move(tag), in, out);
    text.shrink_to_fit();
}

}  // namespace

XmlMarkup read_markup(ByteSource& src, std::size_t window) {
    XmlMarkup out;
    Scanner scan(src, window, out);
    std::string tag;
    if (!scan.run(tag)) {
        read_whole(src, window, out);
        return out;
    }
    if (!tag.empty()) appended_start(std::move(tag), scan.stream(), out);
    return out;
}

SpansSource::SpansSource(ByteSource& file, const std::vector<Span>& spans) : file_(file), spans_(spans) {
    for (const Span& s : spans) size_ += s.size;
}

std::size_t SpansSource::read_at(std::uint64_t offset, char* dst, std::size_t n) {
    std::size_t done = 0;
    for (const Span& s : spans_) {
        if (done == n) break;
        if (offset >= s.size) {
            offset -= s.size;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, s.size - offset));
        // Sources may hand out less than asked; nothing at all means the file ends early.
        for (std::size_t got = 0, step; got < k; got += step)
            if ((step = file_.read_at(s.offset + offset + got, dst + done + got, k - got)) == 0) return done + got;
        done += k;
        offset = 0;
    }
    return done;
}

const char* SpansSource::direct() const {
    const char* d = file_.direct();
    return d && spans_.size() == 1 ? d + spans_[0].offset : nullptr;
}

}  // namespace zentrel::io
