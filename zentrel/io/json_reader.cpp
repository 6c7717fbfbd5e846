#include "zentrel/io/json_reader.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "zentrel/io/document_schema.hpp"
#include "zentrel/io/text_position.hpp"
#include "zentrel/tools/parallel.hpp"

namespace zentrel::io {

namespace {

namespace od = simdjson::ondemand;
using detail::NodeKind;

constexpr int kMaxDepth = 1024;

// A long list's text is parsed in chunks on all cores by a strict reading of JSON numbers. Any
// text it does not take (a malformed number, one out of range, another value) abandons the
// whole read for the one-thread reading, whose result and messages are then simdjson's.
struct NotFast {};

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at p; returns its end, or nullptr. `integral`
// tells whether it has neither fraction nor exponent.
const char* json_number_end(const char* p, const char* end, bool& integral) {
    auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
    if (p < end && *p == '-') ++p;
    if (!digit(p)) return nullptr;
    if (*p == '0') {
        ++p;
    } else {
        while (digit(p)) ++p;
    }
    integral = true;
    if (p < end && *p == '.') {
        ++p;
        if (!digit(p)) return nullptr;
        while (digit(p)) ++p;
        integral = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!digit(p)) return nullptr;
        while (digit(p)) ++p;
        integral = false;
    }
    return p;
}

// Values of [p, end), a run of whole list elements each followed by "," (the last one by nothing).
template <class T>
void parse_list_chunk(const char* p, const char* end, bool last, std::vector<T>& out) {
    for (;;) {
        while (p < end && json_space(*p)) ++p;
        if (p == end) throw NotFast{};  // an element missing
        T v;
        if (*p == 'n' && std::is_same_v<T, double>) {
            if (end - p < 4 || std::string_view(p, 4) != "null") throw NotFast{};
            v = static_cast<T>(std::numeric_limits<double>::quiet_NaN());
            p += 4;
        } else {
            bool integral = false;
            const char* q = json_number_end(p, end, integral);
            if (!q) throw NotFast{};
            if constexpr (std::is_same_v<T, double>) {
                auto [r, ec] = std::from_chars(p, q, v);
                if (r != q || ec != std::errc()) throw NotFast{};
            } else {
                if (!integral || *p == '-') throw NotFast{};
                auto [r, ec] = std::from_chars(p, q, v);
                if (r != q || ec != std::errc()) throw NotFast{};
            }
            p = q;
        }
        out.push_back(v);
        while (p < end && json_space(*p)) ++p;
        if (p == end) {
            if (!last) throw NotFast{};
            return;
        }
        if (*p != ',') throw NotFast{};
        ++p;
        if (p == end) {
            if (last) throw NotFast{};
            return;
        }
    }
}

// The n values of the list text [b, e) (between its brackets) into dst.
template <class T>
void parse_list_parallel(const char* b, const char* e, std::size_t n, T* dst) {
    constexpr std::size_t kChunkBytes = 256 << 10;
    const std::size_t bytes = static_cast<std::size_t>(e - b);
    const Chunks chunks(bytes, kChunkBytes);
    // Chunk c holds the elements starting in its byte range: it begins after the first comma at
    // or past its nominal start (chunk 0 at the start).
    std::vector<const char*> starts(chunks.count() + 1, e);
    starts[0] = b;
    for (std::size_t c = 1; c < chunks.count(); ++c) {
        const char* q = static_cast<const char*>(std::memchr(b + chunks.begin(c), ',', bytes - chunks.begin(c)));
        starts[c] = q ? q + 1 : e;
    }
    for (std::size_t c = 1; c <= chunks.count(); ++c) starts[c] = std::max(starts[c], starts[c - 1]);
    std::vector<std::vector<T>> parts(chunks.count());
    parallel_for(chunks.count(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c)
            if (starts[c] != starts[c + 1]) parse_list_chunk(starts[c], starts[c + 1], starts[c + 1] == e, parts[c]);
    });
    std::vector<std::size_t> at(parts.size() + 1, 0);
    for (std::size_t c = 0; c < parts.size(); ++c) at[c + 1] = at[c] + parts[c].size();
    if (at.back() != n) throw NotFast{};
    parallel_for(parts.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c)
            if (!parts[c].empty()) std::memcpy(dst + at[c], parts[c].data(), parts[c].size() * sizeof(T));
    });
}

class JsonCursor {
public:
    JsonCursor(od::document& doc, std::string_view text, bool fast_lists)
        : doc_(doc), text_(text), fast_lists_(fast_lists) {}

    [[noreturn]] void fail(const std::string& msg) {
        const char* loc = nullptr;
        std::size_t offset = text_.size();
        if (!doc_.current_location().get(loc) && loc >= text_.data() && loc <= text_.data() + text_.size())
            offset = static_cast<std::size_t>(loc - text_.data());
        throw Error(msg + text_position(text_, offset));
    }

    [[noreturn]] void fail(simdjson::error_code e, const char* expected) {
        switch (e) {
            case simdjson::INCORRECT_TYPE: fail(std::string("expected ") + expected);
            case simdjson::NUMBER_OUT_OF_RANGE: fail(std::string("number out of range, expected ") + expected);
            case simdjson::NUMBER_ERROR: fail(std::string("invalid number, expected ") + expected);
            default: fail(std::string("invalid JSON: ") + simdjson::error_message(e));
        }
    }

    void start() {
        if (auto e = doc_.get_value().get(cur_)) {
            if (e == simdjson::SCALAR_DOCUMENT_AS_VALUE) fail("expected an object or a list");
            fail(e, "a value");
        }
    }
    void finish() {
        // Once the root value is consumed, any location still inside the text is trailing content.
        const char* loc = nullptr;
        if (!doc_.current_location().get(loc)) fail("trailing characters");
    }

    NodeKind kind() {
        od::json_type t;
        if (auto e = cur_.type().get(t)) fail(e, "a value");
        if (t == od::json_type::object) return NodeKind::Map;
        if (t == od::json_type::array) return NodeKind::Seq;
        return NodeKind::Scalar;
    }
    std::string_view tag() { return {}; }

    template <class F>
    void map(F&& f) {
        od::object obj;
        if (auto e = cur_.get_object().get(obj)) fail(e, "an object");
        enter();
        for (auto member : obj) {
            od::field field;
            if (auto e = std::move(member).get(field)) fail(e, "an object member");
            std::string_view k;
            if (auto e = field.unescaped_key().get(k)) fail(e, "a member name");
            // The key lives in the parser's string buffer, which the value may overwrite.
            std::string key(k);
            cur_ = field.value();
            f(std::string_view(key));
        }
        --depth_;
    }

    template <class F>
    void seq(F&& f) {
        od::array arr;
        if (auto e = cur_.get_array().get(arr)) fail(e, "a list");
        enter();
        std::size_t i = 0;
        for (auto elem : arr) {
            if (auto e = std::move(elem).get(cur_)) fail(e, "a list element");
            f(i++);
        }
        --depth_;
    }

    std::uint64_t u64() {
        std::uint64_t v;
        if (auto e = cur_.get_uint64().get(v)) fail(e, "an unsigned integer");
        return v;
    }

    double f64() {
        double v;
        auto e = cur_.get_double().get(v);
        if (!e) return v;
        bool is_null = false;
        if (e == simdjson::INCORRECT_TYPE && !cur_.is_null().get(is_null) && is_null)
            return std::numeric_limits<double>::quiet_NaN();
        fail(e, "a number");
    }

    std::string str() {
        std::string_view s;
        if (auto e = cur_.get_string().get(s)) fail(e, "a string");
        return std::string(s);
    }

    template <class T>
    void list(NdArray<T>& out) {
        od::array arr;
        if (auto e = cur_.get_array().get(arr)) fail(e, "a list");
        std::size_t n = 0;
        if (auto e = arr.count_elements().get(n)) fail(e, "a list");
        out = NdArray<T>::uninit({n});
        T* dst = n ? out.data_mut() : nullptr;
        if (fast_lists_ && n >= kFastListMin) {
            std::string_view raw;
            if (arr.raw_json().get(raw) || raw.size() < 2 || raw.front() != '[' || raw.back() != ']') throw NotFast{};
            parse_list_parallel(raw.data() + 1, raw.data() + raw.size() - 1, n, dst);
            return;
        }
        std::size_t i = 0;
        for (auto elem : arr) {
            if (auto e = std::move(elem).get(cur_)) fail(e, "a list element");
            if (i == n) fail("list longer than counted");
            if constexpr (std::is_same_v<T, double>)
                dst[i++] = f64();
            else
                dst[i++] = u64();
        }
        if (i != n) fail("list shorter than counted");
    }

    // Walks the value so that malformed text inside ignored members is still refused.
    void skip() {
        switch (kind()) {
            case NodeKind::Map: map([&](std::string_view) { skip(); }); return;
            case NodeKind::Seq: seq([&](std::size_t) { skip(); }); return;
            case NodeKind::Scalar: break;
        }
        od::json_type t;
        if (auto e = cur_.type().get(t)) fail(e, "a value");
        simdjson::error_code e = simdjson::SUCCESS;
        switch (t) {
            case od::json_type::number: {
                od::number num;
                e = cur_.get_number().get(num);
                break;
            }
            case od::json_type::string: {
                std::string_view s;
                e = cur_.get_string().get(s);
                break;
            }
            case od::json_type::boolean: {
                bool b;
                e = cur_.get_bool().get(b);
                break;
            }
            default: {
                bool b = false;
                e = cur_.is_null().get(b);
                if (!e && !b) e = simdjson::N_ATOM_ERROR;
            }
        }
        if (e) fail(e, "a value");
    }

private:
    void enter() {
        if (++depth_ > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    static constexpr std::size_t kFastListMin = 65536;
    od::document& doc_;
    std::string_view text_;
    bool fast_lists_;
    od::value cur_;
    int depth_ = 0;
};

UMeshBase read_document(const char* data, std::size_t size, std::size_t capacity, bool fast_lists) {
    std::string_view text(data, size);
    od::parser parser;
    od::document doc;
    if (auto e = parser.iterate(simdjson::padded_string_view(data, size, capacity)).get(doc)) {
        if (e == simdjson::UTF8_ERROR) throw Error("invalid UTF-8" + text_position(text, first_invalid_utf8(text)));
        std::string msg = e == simdjson::UNCLOSED_STRING ? "unterminated string"
                          : e == simdjson::EMPTY          ? "empty document"
                                                          : std::string("invalid JSON: ") + simdjson::error_message(e);
        throw Error(msg + text_position(text, size));
    }
    JsonCursor cursor(doc, text, fast_lists);
    cursor.start();
    UMeshBase mesh = detail::read_document(cursor);
    cursor.finish();
    return mesh;
}

}  // namespace

UMeshBase read_json_padded(const char* data, std::size_t size, std::size_t capacity) {
    static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);
    try {
        return read_document(data, size, capacity, true);
    } catch (const NotFast&) {
        return read_document(data, size, capacity, false);
    } catch (const Error&) {
        // A failure elsewhere may come after a list read in chunks: the one-thread reading says
        // which failure comes first, and where.
        return read_document(data, size, capacity, false);
    }
}

UMeshBase read_json(std::string_view text) {
    simdjson::padded_string padded(text);
    return read_json_padded(padded.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
}

UMeshBase read_json_serial(std::string_view text) {
    simdjson::padded_string padded(text);
    return read_document(padded.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING, false);
}

}  // namespace zentrel::io
