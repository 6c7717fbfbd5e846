/*
 * Reads packed VTK scalar values of ten types, in either byte order, and widens them to unsigned,
 * signed or float64 arrays, and maps XML and legacy type names to ScalarType. Each public
 * conversion picks the source C++ type through with_integer_type (or handles the float types
 * itself), then runs convert, which loads each value with load and passes it to a per-conversion
 * check lambda before the cast. The checks throw Error naming the array and the offending position
 * or value, so a bad value never narrows silently.
 */
#include "zentrel/io/vtk_io/scalar_type.hpp"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zentrel/mesh/error.hpp"

namespace zentrel::io {

namespace {

struct Info {
    std::string_view xml;
    std::size_t size;
};

// Indexed by the ScalarType enum value, so this order must stay that of the enum: scalar_size and
// scalar_name look entries up by static_cast<int>(t).
constexpr Info kInfo[] = {{"Int8", 1},   {"UInt8", 1}, {"Int16", 2},  {"UInt16", 2},  {"Int32", 4},
                          {"UInt32", 4}, {"Int64", 8}, {"UInt64", 8}, {"Float32", 4}, {"Float64", 8}};

// memcpy reads from a byte stream that may be unaligned for T; when the file's byte order differs
// from the host's, the bytes are swapped through an unsigned integer of the same width. For
// example, UInt16 bytes 01 02 in big-endian order on a little-endian host first load as 0x0201 and
// swap to 0x0102 = 258.
template <class T>
T load(const unsigned char* p, bool big_endian) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (sizeof(T) > 1) {
        if (big_endian != (std::endian::native == std::endian::big)) {
            using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
            U u;
            std::memcpy(&u, &v, sizeof u);
            if constexpr (sizeof(T) == 2)
                u = __builtin_bswap16(u);
            else if constexpr (sizeof(T) == 4)
                u = __builtin_bswap32(u);
            else
                u = __builtin_bswap64(u);
            std::memcpy(&v, &u, sizeof u);
        }
    }
    return v;
}

// `first` is the position of src[0] in its array, for messages.
template <class S, class D, class Check>
void convert(const unsigned char* src, std::size_t n, bool be, D* dst, Check&& check, std::size_t first = 0) {
    // The check sees the value in its source type before the cast, so a negative or too-large
    // value is caught before it could wrap in D.
    for (std::size_t i = 0; i < n; ++i) {
        S v = load<S>(src + i * sizeof(S), be);
        check(v, first + i);
        dst[i] = static_cast<D>(v);
    }
}

template <class T>
struct TypeTag {
    using type = T;
};

// Calls f(TypeTag<T>) with the C++ type of an integer scalar type, otherwise `other()`.
template <class F, class Other>
void with_integer_type(ScalarType t, F&& f, Other&& other) {
    switch (t) {
        case ScalarType::Int8: return f(TypeTag<std::int8_t>{});
        case ScalarType::UInt8: return f(TypeTag<std::uint8_t>{});
        case ScalarType::Int16: return f(TypeTag<std::int16_t>{});
        case ScalarType::UInt16: return f(TypeTag<std::uint16_t>{});
        case ScalarType::Int32: return f(TypeTag<std::int32_t>{});
        case ScalarType::UInt32: return f(TypeTag<std::uint32_t>{});
        case ScalarType::Int64: return f(TypeTag<std::int64_t>{});
        case ScalarType::UInt64: return f(TypeTag<std::uint64_t>{});
        // Float32 and Float64 land here.
        default: return other();
    }
}

[[noreturn]] void bad_type(ScalarType t, std::string_view what, const char* expected) {
    throw Error("the " + std::string(what) + " array has type " + std::string(scalar_name(t)) + ", expected " +
                expected);
}

}  // namespace

std::size_t scalar_size(ScalarType t) { return kInfo[static_cast<int>(t)].size; }
bool parse_f64(std::string_view tok, double& v) {
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // The whole token must be consumed, so "1.5x" fails even though from_chars reads 1.5.
    if (tok.empty() || p != tok.data() + tok.size()) return false;
    // from_chars leaves the value alone when it is out of range; strtod gives the nearest one.
    if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(tok).c_str(), nullptr);
    return ec == std::errc() || ec == std::errc::result_out_of_range;
}

bool is_integer(ScalarType t) { return t != ScalarType::Float32 && t != ScalarType::Float64; }
std::string_view scalar_name(ScalarType t) { return kInfo[static_cast<int>(t)].xml; }

std::optional<ScalarType> scalar_from_xml_name(std::string_view name) {
    // 10 is the number of entries in kInfo.
    for (int i = 0; i < 10; ++i)
        if (kInfo[i].xml == name) return static_cast<ScalarType>(i);
    return std::nullopt;
}

std::optional<ScalarType> scalar_from_legacy_name(std::string_view name) {
    // Legacy names are matched without regard to case, so "Float" and "FLOAT" both read as float.
    std::string n(name);
    for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (n == "char" || n == "signed_char" || n == "vtktypeint8") return ScalarType::Int8;
    if (n == "unsigned_char" || n == "vtktypeuint8") return ScalarType::UInt8;
    if (n == "short" || n == "vtktypeint16") return ScalarType::Int16;
    if (n == "unsigned_short" || n == "vtktypeuint16") return ScalarType::UInt16;
    if (n == "int" || n == "vtktypeint32") return ScalarType::Int32;
    if (n == "unsigned_int" || n == "vtktypeuint32") return ScalarType::UInt32;
    // Legacy readers take "vtkIdType" data as 32-bit: files written that way hold 4-byte ids.
    if (n == "vtkidtype") return ScalarType::Int32;
    if (n == "long" || n == "vtktypeint64") return ScalarType::Int64;
    if (n == "unsigned_long" || n == "vtktypeuint64") return ScalarType::UInt64;
    if (n == "float" || n == "vtktypefloat32") return ScalarType::Float32;
    if (n == "double" || n == "vtktypefloat64") return ScalarType::Float64;
    return std::nullopt;
}

void convert_to_u64(const unsigned char* src, std::size_t n, ScalarType t, bool be, std::uint64_t* dst,
                    std::string_view what, std::size_t first) {
    // Only signed source types get the test; unsigned ones pass through unchanged. An Int8 -1 at
    // position first + i throws.
    auto non_negative = [&](auto v, std::size_t i) {
        if constexpr (std::is_signed_v<decltype(v)>)
            if (v < 0)
                throw Error("the " + std::string(what) + " array holds a negative value at position " +
                            std::to_string(i));
    };
    with_integer_type(
        t, [&](auto tag) { convert<typename decltype(tag)::type>(src, n, be, dst, non_negative, first); },
        [&] { bad_type(t, what, "an integer type"); });
}

void convert_to_i64(const unsigned char* src, std::size_t n, ScalarType t, bool be, std::int64_t* dst,
                    std::string_view what, std::size_t first) {
    auto fits = [&](auto v, std::size_t i) {
        // Only a UInt64 source can exceed INT64_MAX; every narrower type, signed or not, fits.
        if constexpr (std::is_same_v<decltype(v), std::uint64_t>)
            if (v > static_cast<std::uint64_t>(INT64_MAX))
                throw Error("the " + std::string(what) + " array holds a value out of range at position " +
                            std::to_string(i));
    };
    with_integer_type(
        t, [&](auto tag) { convert<typename decltype(tag)::type>(src, n, be, dst, fits, first); },
        [&] { bad_type(t, what, "an integer type"); });
}

void convert_to_f64_exact(const unsigned char* src, std::size_t n, ScalarType t, bool be, double* dst,
                          std::string_view name, std::string_view data) {
    // 2^63 and 2^64 as doubles: a value at or above them would not convert back.
    constexpr double kTwo63 = 9223372036854775808.0;
    auto exact = [&](auto v, std::size_t) {
        // Only 8-byte integers are checked: every 1-, 2- or 4-byte integer fits in a double's
        // 53-bit mantissa. The comparison with 2^63 (or 2^64) comes before the cast back, since a
        // double at or above it cannot convert to the integer type. For example, Int64
        // 9007199254740993 rounds to 9007199254740992, the cast back differs, and the array is
        // refused.
        if constexpr (sizeof(v) == 8) {
            double d = static_cast<double>(v);
            bool ok;
            if constexpr (std::is_signed_v<decltype(v)>)
                ok = d < kTwo63 && static_cast<std::int64_t>(d) == v;
            else
                ok = d < 2 * kTwo63 && static_cast<std::uint64_t>(d) == v;
            if (!ok)
                throw Error("the " + std::string(data) + " array \"" + std::string(name) + "\" holds the integer " +
                            std::to_string(v) + ", which a float64 value cannot hold exactly");
        }
    };
    with_integer_type(
        t, [&](auto tag) { convert<typename decltype(tag)::type>(src, n, be, dst, exact); },
        [&] { convert_to_f64(src, n, t, be, dst, name); });
}

void convert_to_f64(const unsigned char* src, std::size_t n, ScalarType t, bool be, double* dst,
                    std::string_view what) {
    auto any = [](auto, std::size_t) {};
    if (t == ScalarType::Float64) {
        // Float64 already in host byte order is copied in one block instead of value by value.
        if (be == (std::endian::native == std::endian::big)) {
            if (n) std::memcpy(dst, src, n * 8);
            return;
        }
        return convert<double>(src, n, be, dst, any);
    }
    // Every float32 value is exactly representable as a double, so the check is empty.
    if (t == ScalarType::Float32) return convert<float>(src, n, be, dst, any);
    bad_type(t, what, "Float32 or Float64");
}

}  // namespace zentrel::io
