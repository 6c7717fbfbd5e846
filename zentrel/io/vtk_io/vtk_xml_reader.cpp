/*
 * Reads a VTK XML unstructured grid into a UMeshBase. read_vtu scans the markup, parses it with
 * pugixml after UTF-8, nesting and doctype checks, reads the VTKFile attributes into an Encoding
 * and takes the first Piece. One ArrayDecoder per file turns each DataArray into typed values or
 * into grid fields: ascii text, base64 "binary" text, or appended raw or base64 bytes, either
 * plain or split into compressed blocks. Every value is charged to a ReadBudget that several reads
 * may share. Points, then cells (offsets, types, connectivity, optional polyhedron faces), then
 * cell and point data fill a VtkGrid, which mesh_from_vtk converts; requested side arrays are
 * pulled out of the point and cell data along the way.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zentrel/io/text_position.hpp"
#include "zentrel/io/vtk_io/ascii_chunks.hpp"
#include "zentrel/io/vtk_io/base64.hpp"
#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/io/vtk_io/codecs.hpp"
#include "zentrel/io/vtk_io/scalar_type.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"
#include "zentrel/io/vtk_io/whole_values.hpp"
#include "zentrel/io/vtk_io/xml_markup.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

namespace {

// Calls f on each run of non-blank characters of `text`, in order.
template <class F>
void for_each_token(std::string_view text, F&& f) {
    // Tokens are split on XML whitespace only, and f gets each one as the half-open range [tok,
    // p).
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        while (p < end && is_xml_space(*p)) ++p;
        // Trailing blanks end the loop here, so an empty or all-blank text never calls f.
        if (p == end) return;
        const char* tok = p;
        while (p < end && !is_xml_space(*p)) ++p;
        f(tok, p);
    }
}

// A missing attribute reads as empty and is refused. from_chars also rejects a sign, a leading
// blank and overflow, and the end check refuses trailing text, so "12 " fails because parsing
// stops at the space.
std::uint64_t parse_u64_attr(const pugi::xml_node& node, const char* name) {
    std::string_view s = node.attribute(name).value();
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        throw Error(std::string("invalid ") + name + " attribute \"" + std::string(s) + "\" of " + node.name());
    return v;
}

// Destinations of a decoded binary array, filled piece by piece as the bytes arrive: start()
// once the size is known, then put() of any length.
template <class T>
class ArrayOut {
public:
    // whole_ is sized by the file's scalar size, not by T, because it groups the file's bytes into
    // values.
    ArrayOut(ScalarType type, bool big_endian, std::string_view what)
        : type_(type), be_(big_endian), what_(what), whole_(scalar_size(type)) {}
    // The storage is left uninitialised; at_ caches its address so that put_at, called from worker
    // threads, writes there without touching out_.
    void start(std::size_t values) {
        out_ = NdArray<T>::uninit({values});
        at_ = out_.data_mut();
    }
    void put(const unsigned char* p, std::size_t len) {
        whole_.put(p, len, [&](const unsigned char* q, std::size_t k) {
            // Here k counts values, not bytes. With 10 values declared and 8 filled, a batch of 3
            // throws instead of writing past the end.
            if (k > out_.size() - filled_) throw Error("the " + what_ + " array holds more values than declared");
            put_at(filled_, q, k);
            filled_ += k;
        });
    }
    // The values from position `first` on, for readers that fill whole values out of order.
    void put_at(std::size_t first, const unsigned char* q, std::size_t k) {
        T* dst = at_ + first;
        // The conversion is chosen at compile time by the destination type; each converter reads k
        // values of the file's type in the file's byte order.
        if constexpr (std::is_same_v<T, double>)
            convert_to_f64(q, k, type_, be_, dst, what_);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            convert_to_i64(q, k, type_, be_, dst, what_, first);
        else
            convert_to_u64(q, k, type_, be_, dst, what_, first);
        // Only unsigned destinations (connectivity) track a maximum; other types skip the check.
        if constexpr (std::is_same_v<T, std::uint64_t>)
            if (track_greatest_) note_greatest(dst, k);
    }
    // The greatest value, found on the way through the conversion (the values are still in cache
    // then), when the file's values were converted; else nothing, the caller finding it itself.
    void track_greatest() { track_greatest_ = true; }
    std::optional<std::uint64_t> greatest() {
        // A non-null raw destination means the bytes were copied in as they were and never passed
        // through put_at, so no maximum was seen.
        if (!track_greatest_ || raw_destination()) return std::nullopt;
        return greatest_.load(std::memory_order_relaxed);
    }
    // Where the file's bytes may go as they are, when they need no conversion; else null.
    unsigned char* raw_destination() {
        // The file's byte order has to match this machine's, or every value needs swapping.
        if (be_ != (std::endian::native == std::endian::big)) return nullptr;
        // The file type has to equal T exactly: Float32 into double, or UInt32 into uint64, needs
        // conversion and gets null.
        const bool same = std::is_same_v<T, double>         ? type_ == ScalarType::Float64
                          : std::is_same_v<T, std::int64_t> ? type_ == ScalarType::Int64
                                                            : type_ == ScalarType::UInt64;
        return same ? reinterpret_cast<unsigned char*>(at_) : nullptr;
    }
    NdArray<T> take() { return std::move(out_); }

private:
    ScalarType type_;
    bool be_;
    std::string what_;
    WholeValues whole_;
    NdArray<T> out_;
    T* at_ = nullptr;  // out_'s values, written by put_at on any thread
    std::size_t filled_ = 0;
    bool track_greatest_ = false;
    // Atomic because put_at runs on several threads at once in RawReader::pump.
    std::atomic<std::uint64_t> greatest_{0};

    void note_greatest(const std::uint64_t* v, std::size_t k) {
        const std::uint64_t top = greatest_of(v, k);
        std::uint64_t seen = greatest_.load(std::memory_order_relaxed);
        // On failure compare_exchange_weak reloads `seen` with the current maximum; the loop ends
        // once that maximum is at least `top`, so a larger value from another thread is never
        // replaced by a smaller one.
        while (top > seen && !greatest_.compare_exchange_weak(seen, top, std::memory_order_relaxed)) {
        }
    }
};

// Follows ArrayOut's protocol (start, put, put_at, raw_destination) but feeds a CellArrayReader
// that stores a cell-data or point-data field in the grid. finish() has to follow the last bytes.
class CellOut {
public:
    CellOut(VtkGrid& grid, std::string name, std::size_t components, std::size_t cells, ScalarType type,
            bool big_endian, DataSide side)
        : grid_(grid), name_(std::move(name)), components_(components), cells_(cells), type_(type), be_(big_endian),
          side_(side), whole_(scalar_size(type)) {}
    void start(std::size_t values) {
        // name_ is moved into the reader, so start() may run only once per CellOut.
        reader_.emplace(grid_, std::move(name_), components_, cells_, type_, values, side_);
    }
    void put(const unsigned char* p, std::size_t len) {
        // Only whole values reach the reader, together with the file's byte order.
        whole_.put(p, len, [&](const unsigned char* q, std::size_t k) { reader_->put(q, k, be_); });
    }
    void put_at(std::size_t first, const unsigned char* q, std::size_t k) { reader_->put_at(first, q, k, be_); }
    unsigned char* raw_destination() { return reader_->raw_destination(be_); }
    void finish() { reader_->finish(); }

private:
    VtkGrid& grid_;
    std::string name_;
    std::size_t components_, cells_;
    ScalarType type_;
    bool be_;
    DataSide side_;
    WholeValues whole_;
    std::optional<CellArrayReader> reader_;
};

// Appended raw bytes, read from the file where they lie.
struct RawReader {
    InputStream& in;
    std::size_t window;  // of `in`: arrays of many windows are read on all cores, a window at a time
    // The bytes from the stream's position to the end of the file; decode uses this to refuse
    // declared sizes before allocating for them.
    std::size_t max_remaining() const { return in.remaining(); }
    void read(std::size_t n, std::vector<unsigned char>& out) {
        // Used for header words: ensure(n) must make all n bytes visible in the window at once.
        if (n > in.remaining() || !in.ensure(n)) throw Error("appended data shorter than its declared size");
        const auto* p = reinterpret_cast<const unsigned char*>(in.window().data());
        out.insert(out.end(), p, p + n);
        in.consume(n);
    }
    // Hands n bytes of whole values of `value_size` bytes on. A large array is read in pieces on
    // all cores, each at its own offset: the first-touch faults of the fresh destination (the
    // kernel clearing its pages) then happen on all cores too, and bytes that need no conversion
    // go straight to their place.
    template <class Out>
    void pump(std::uint64_t n, Out& out, std::size_t value_size) {
        // Checked first, so the parallel path below never starts on an array that runs past the
        // end of the file.
        if (n > in.remaining()) throw Error("appended data shorter than its declared size");
        // Only arrays of at least eight windows go parallel; with a 1 MiB window that is 8 MiB or
        // more. A source whose direct() is true always takes the sequential path.
        if (n >= 8 * window && !in.source().direct()) {
            // The workers read by absolute offset through read_at and bypass the stream, so the
            // start is kept and the stream is repositioned afterwards.
            const std::uint64_t start = in.position();
            ByteSource& src = in.source();
            unsigned char* raw = out.raw_destination();
            // The window, rounded down to whole values, but at least one value: a window of
            // 1,000,000 bytes gives 1,000,000 for 8-byte values and 999,996 for 12-byte values.
            const std::size_t piece = std::max(value_size, window / value_size * value_size);
            // Chunks are eight pieces each and start on value boundaries. Since decode has already
            // checked that n is a whole number of values, every p / value_size and k / value_size
            // below divides exactly.
            parallel_for(static_cast<std::size_t>(n), 8 * piece, [&](std::size_t b, std::size_t e) {
                // When no conversion is needed, each chunk lands at the same byte offset in the
                // destination as in the file.
                if (raw) return read_exactly(src, start + b, raw + b, e - b);
                // One buffer per chunk of eight pieces (not per thread: memory held through TLS
                // would outlive the read).
                const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(piece);
                for (std::size_t p = b; p < e; p += piece) {
                    const std::size_t k = std::min(piece, e - p);
                    read_exactly(src, start + p, buffer.get(), k);
                    out.put_at(p / value_size, buffer.get(), k / value_size);
                }
            });
            // This leaves the stream just past the array, as the sequential path would.
            in.seek(start + n);
            return;
        }
        // Window-sized slices need not end on value boundaries; put() takes them as they come.
        while (n) {
            // This can still fail after the size check if the file shrinks while it is read.
            if (!in.ensure(1)) throw Error("appended data shorter than its declared size");
            std::string_view w = in.window();
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(w.size(), n));
            out.put(reinterpret_cast<const unsigned char*>(w.data()), k);
            in.consume(k);
            n -= k;
        }
    }

private:
    // A file that ends early (truncated while it is read) is an error, never a short array.
    static void read_exactly(ByteSource& src, std::uint64_t offset, unsigned char* dst, std::size_t n) {
        while (n) {
            // read_at may return fewer bytes than asked, so the loop continues from where it
            // stopped; 0 means the end of the source.
            const std::size_t k = src.read_at(offset, reinterpret_cast<char*>(dst), n);
            if (k == 0) throw Error("appended data shorter than its declared size");
            offset += k;
            dst += k;
            n -= k;
        }
    }
};

// Base64 text decoded in pieces of a bounded scratch buffer.
struct Base64Pump {
    Base64Reader b64;
    std::vector<unsigned char> scratch;
    std::size_t max_remaining() const { return b64.max_remaining(); }
    void read(std::size_t n, std::vector<unsigned char>& out) { b64.read(n, out); }
    template <class Out>
    void pump(std::uint64_t n, Out& out, std::size_t /*value_size*/) {
        // Refuses a declared size larger than the remaining text can decode to, before any scratch
        // is sized.
        if (n > b64.max_remaining()) throw Error("invalid base64 data: shorter than its declared size");
        // Scratch is capped at 4 MiB: a 10 MiB array is decoded as 4, 4 and 2 MiB.
        scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::size_t{4} << 20)));
        while (n) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), n));
            b64.read_into(scratch.data(), k);
            out.put(scratch.data(), k);
            n -= k;
        }
    }
};

// The character data of each DataArray element, found where the markup left it: in the file.
class ArrayTexts {
public:
    // Walks the document in pre-order and pairs the k-th DataArray element with the k-th span list
    // from the markup scan, keyed by pugixml's node pointer. This relies on the scan listing
    // arrays in the same document order.
    ArrayTexts(const pugi::xml_document& doc, std::vector<std::vector<Span>> spans) : spans_(std::move(spans)) {
        std::size_t k = 0;
        for (pugi::xml_node n = doc.first_child(); n;) {
            if (n.type() == pugi::node_element && std::string_view(n.name()) == "DataArray") {
                // Once every span list is paired, any further DataArray gets none; find returns
                // null for it, and its text comes from the parsed document.
                if (k == spans_.size()) break;
                at_.emplace(n.internal_object(), k++);
            }
            // Descend first; otherwise climb to the nearest ancestor that has a next sibling.
            // Climbing past the document node ends the walk with a null node.
            if (n.first_child()) {
                n = n.first_child();
                continue;
            }
            while (n && !n.next_sibling()) n = n.parent();
            if (n) n = n.next_sibling();
        }
        // Fewer DataArray elements than span lists means the pairing would be off.
        if (k != spans_.size()) throw Error("invalid XML: the data arrays could not be told apart");
    }
    // Null when the element's text was kept in the parsed document rather than left in the file.
    const std::vector<Span>* find(const pugi::xml_node& da) const {
        auto it = at_.find(da.internal_object());
        return it == at_.end() ? nullptr : &spans_[it->second];
    }

private:
    std::vector<std::vector<Span>> spans_;
    std::unordered_map<const void*, std::size_t> at_;
};

// Decodes data arrays, inline or appended, into their destinations.
class ArrayDecoder {
public:
    // Holds the file-wide layout (byte order, header width, compressor, where the appended section
    // starts and whether it is base64) and the budget shared by every array of the read.
    ArrayDecoder(bool big_endian, bool header64, std::optional<Compressor> compressor, ByteSource& file,
                 const XmlMarkup& markup, const ArrayTexts* texts, std::size_t window, ReadBudget& budget)
        : be_(big_endian), h64_(header64), comp_(compressor), file_(file), appended_(markup.appended_start),
          appended_b64_(markup.appended_b64), texts_(texts), window_(window), budget_(budget) {}

    ReadBudget& budget() { return budget_; }

    // Values of the array converted to T, in a 1-D array; `expected` is the value count the
    // file's counts imply, when they imply one.
    // `greatest`, when given, receives the greatest value where the conversion could find it.
    template <class T>
    NdArray<T> read(const pugi::xml_node& da, std::string_view what, std::optional<std::uint64_t> expected,
                    std::optional<std::uint64_t>* greatest = nullptr) {
        std::string_view type_name = da.attribute("type").value();
        auto type = scalar_from_xml_name(type_name);
        if (!type)
            throw Error("unknown type \"" + std::string(type_name) + "\" of the " + std::string(what) + " array");
        std::string_view format = da.attribute("format").value();
        NdArray<T> out;
        // Ascii values are parsed into a vector first, so the budget is charged after parsing,
        // unlike the binary paths, which charge before allocating.
        if (format == "ascii") {
            std::vector<T> values;
            read_ascii(da, *type, what, values);
            budget_.charge(values.size(), "the " + std::string(what) + " array");
            out = NdArray<T>::vector(values);
        } else {
            ArrayOut<T> dst(*type, be_, what);
            // Only requested for connectivity; greatest() stays empty when the bytes bypassed
            // conversion.
            if (greatest) dst.track_greatest();
            fetch(da, format, what, *type, expected, dst);
            if (greatest) *greatest = dst.greatest();
            out = dst.take();
        }
        // For binary data decode has already matched the byte count, so in practice this mostly
        // catches ascii arrays; points with npts = 4 must hold 12 values.
        if (expected && out.size() != *expected)
            throw Error("the " + std::string(what) + " array holds " + std::to_string(out.size()) +
                        " values, expected " + std::to_string(*expected));
        return out;
    }

    // One cell-data (point-data) array into the grid. Strings and bits are no numbers: they are
    // skipped.
    void take_cell_data(const pugi::xml_node& da, VtkGrid& grid, std::uint64_t cells, DataSide side = DataSide::Cells) {
        std::string name = da.attribute("Name").value();
        std::string_view type_name = da.attribute("type").value();
        // These types are returned on before anything is read; their data is never decoded.
        if (type_name == "String" || type_name == "Bit") return;
        std::string what = (side == DataSide::Points ? "point-data \"" : "cell-data \"") + name + "\"";
        auto type = scalar_from_xml_name(type_name);
        if (!type) throw Error("unknown type \"" + std::string(type_name) + "\" of the " + what + " array");
        // A missing component count means one component.
        std::uint64_t comps = da.attribute("NumberOfComponents") ? parse_u64_attr(da, "NumberOfComponents") : 1;
        // An array with zero components is skipped, not stored.
        if (comps == 0) return;
        // cells * comps must fit in 64 bits before it becomes the expected count.
        if (cells > UINT64_MAX / comps) throw Error("the " + what + " array is too large");
        std::uint64_t expected = cells * comps;
        std::string_view format = da.attribute("format").value();
        if (format == "ascii") {
            std::vector<unsigned char> values;
            // Each token is appended as bytes of the file's scalar type in native order, which is
            // why the big-endian flag below is the machine's own.
            for_each_token(pcdata(da), [&](const char* tok, const char* p) {
                append_ascii_value(std::string_view(tok, static_cast<std::size_t>(p - tok)), *type, values, what);
            });
            // values.size() counts bytes; dividing by the scalar size gives the value count.
            budget_.charge(values.size() / scalar_size(*type), "the " + what + " array");
            take_cell_array(grid, std::move(name), comps, cells, *type, values.data(),
                            values.size() / scalar_size(*type), std::endian::native == std::endian::big, side);
            return;
        }
        // Binary and appended data go through CellOut, and finish() runs only after fetch has
        // delivered every value.
        CellOut dst(grid, std::move(name), comps, cells, *type, be_, side);
        fetch(da, format, what, *type, expected, dst);
        dst.finish();
    }

    template <class T>
    std::vector<T> read_vector(const pugi::xml_node& da, std::string_view what, std::optional<std::uint64_t> expected) {
        NdArray<T> a = read<T>(da, what, expected);
        return std::vector<T>(a.data(), a.data() + a.size());
    }

private:
    // The decoded bytes of a binary or appended array, a whole number of values, into `out`.
    template <class Out>
    void fetch(const pugi::xml_node& da, std::string_view format, std::string_view what, ScalarType type,
               std::optional<std::uint64_t> expected, Out& out) {
        std::size_t size = scalar_size(type);
        if (format == "binary") {
            std::string text;
            std::optional<SpansSource> spans;
            std::optional<MemorySource> mem;
            ByteSource* src;
            // Base64 text either stays in the file, read through its spans, or comes from the
            // parsed document held in memory; both are read through a window_-sized stream.
            if (const std::vector<Span>* s = texts_ ? texts_->find(da) : nullptr) {
                src = &spans.emplace(file_, *s);
            } else {
                text = pcdata(da);
                src = &mem.emplace(text);
            }
            InputStream in(*src, 0, window_);
            Base64Pump b64{Base64Reader(in), {}};
            decode(b64, out, what, size, expected);
        } else if (format == "appended") {
            std::uint64_t offset = parse_u64_attr(da, "offset");
            // Without an appended section the size is 0, so any nonzero offset throws; offset 0
            // then points at the end of the file, where nothing is left to read for the header.
            std::uint64_t appended_size = appended_ ? file_.size() - *appended_ : 0;
            if (offset > appended_size)
                throw Error("the appended offset of the " + std::string(what) + " array is past the end of the data");
            // Offsets count from the start of the appended data, not from the start of the file.
            InputStream in(file_, (appended_ ? *appended_ : file_.size()) + offset, window_);
            if (appended_b64_) {
                Base64Pump b64{Base64Reader(in), {}};
                decode(b64, out, what, size, expected);
            } else {
                RawReader r{in, window_};
                decode(r, out, what, size, expected);
            }
        } else {
            throw Error("unknown format \"" + std::string(format) + "\" of the " + std::string(what) + " array");
        }
    }

    // The character data of an array, as one text.
    std::string pcdata(const pugi::xml_node& da) const {
        std::string text;
        // Text left in the file is read in full with read_at, looping over short reads; 0 bytes
        // means the file ended early.
        if (const std::vector<Span>* s = texts_ ? texts_->find(da) : nullptr) {
            SpansSource src(file_, *s);
            text.resize(static_cast<std::size_t>(src.size()));
            for (std::size_t got = 0, step; got < text.size(); got += step)
                if ((step = src.read_at(got, text.data() + got, text.size() - got)) == 0)
                    throw Error("the file ends early, in the data of an array");
            return text;
        }
        // Otherwise the text is every pcdata and CDATA child of the element, joined in order.
        for (pugi::xml_node c : da.children())
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
        return text;
    }

    template <class Src>
    std::uint64_t header_word(Src& src, std::vector<unsigned char>& scratch) {
        // Cleared because src.read appends to scratch.
        scratch.clear();
        std::size_t hs = h64_ ? 8 : 4;
        src.read(hs, scratch);
        std::uint64_t v;
        // The header is 4 or 8 bytes in the file's byte order, read as a UInt32 or a UInt64.
        convert_to_u64(scratch.data(), 1, h64_ ? ScalarType::UInt64 : ScalarType::UInt32, be_, &v, "header");
        return v;
    }

    static void check_whole(std::uint64_t bytes, std::size_t value_size, std::string_view what) {
        // For example, 10 bytes of Float64 values is refused.
        if (bytes % value_size)
            throw Error("the " + std::string(what) + " array holds " + std::to_string(bytes) +
                        " bytes, not a whole number of values");
    }

    template <class Src, class Out>
    void decode(Src& src, Out& out, std::string_view what, std::size_t value_size,
                std::optional<std::uint64_t> expected) {
        std::vector<unsigned char> scratch;
        std::optional<std::uint64_t> expected_bytes;
        if (expected) {
            // expected * value_size must fit in size_t before it becomes a byte count.
            if (*expected > SIZE_MAX / value_size) throw Error("the " + std::string(what) + " array is too large");
            expected_bytes = *expected * value_size;
        }
        if (!comp_) {
            // An uncompressed array is one header word holding the byte count, followed by the
            // bytes.
            std::uint64_t bytes = header_word(src, scratch);
            if (expected_bytes && bytes != *expected_bytes)
                throw Error("the " + std::string(what) + " array declares " + std::to_string(bytes) +
                            " bytes, expected " + std::to_string(*expected_bytes));
            // Bounded by the rest of the file before start() allocates, so a huge declared size
            // fails without allocating.
            if (bytes > src.max_remaining())
                throw Error("the " + std::string(what) + " array declares more bytes than the file holds");
            check_whole(bytes, value_size, what);
            // The budget is charged before start(), so an over-budget array fails before its
            // memory is taken.
            budget_.charge(bytes / value_size, "the " + std::string(what) + " array");
            out.start(bytes / value_size);
            src.pump(bytes, out, value_size);
            return;
        }
        // A compressed array starts with three header words: the block count, the block size and
        // the size of the last block. One compressed size per block follows.
        std::uint64_t blocks = header_word(src, scratch);
        std::uint64_t block_size = header_word(src, scratch);
        std::uint64_t last_size = header_word(src, scratch);
        std::size_t hs = h64_ ? 8 : 4;
        // Each compressed size takes hs bytes of the file, so more blocks than that cannot be
        // present; this also bounds the csizes allocation.
        if (blocks > src.max_remaining() / hs)
            throw Error("the " + std::string(what) + " array declares more compressed blocks than the file holds");
        std::vector<std::uint64_t> csizes(blocks);
        std::uint64_t total_c = 0;
        for (auto& c : csizes) {
            c = header_word(src, scratch);
            if (c > src.max_remaining())
                throw Error("a compressed block of the " + std::string(what) + " array overruns the file");
            total_c += c;
        }
        if (total_c > src.max_remaining())
            throw Error("the compressed blocks of the " + std::string(what) + " array overrun the file");
        std::uint64_t total = 0;
        if (blocks) {
            // A last size of 0 means the last block is full. Three blocks of 65536 with last size
            // 1000 give 2 * 65536 + 1000 = 132072 bytes.
            std::uint64_t last = last_size ? last_size : block_size;
            if (last > block_size)
                throw Error("the last block of the " + std::string(what) + " array exceeds the block size");
            // Keeps (blocks - 1) * block_size + last within size_t; the test is skipped when
            // block_size is 0, and then last must be 0 too, giving a total of 0.
            if (blocks - 1 > (SIZE_MAX - last) / std::max<std::uint64_t>(block_size, 1) && block_size)
                throw Error("the " + std::string(what) + " array is too large");
            total = (blocks - 1) * block_size + last;
        }
        if (expected_bytes && total != *expected_bytes)
            throw Error("the " + std::string(what) + " array declares " + std::to_string(total) + " bytes, expected " +
                        std::to_string(*expected_bytes));
        // The declared size may not exceed what the compressor can expand total_c bytes into.
        if (total > max_decompressed_size(*comp_, total_c))
            throw Error("the " + std::string(what) + " array declares more data than its compressed blocks can hold");
        check_whole(total, value_size, what);
        budget_.charge(total / value_size, "the " + std::string(what) + " array");
        out.start(total / value_size);
        // A wave of blocks at a time, decompressed on all cores and handed on in order: memory
        // holds a few megabytes, not the array twice. Failures surface in the order a reading
        // block by block meets them: a block's read, then its decompression, then its values.
        constexpr std::uint64_t kWaveBytes = 8 << 20, kChunkBytes = 256 << 10;
        std::vector<unsigned char> packed, unpacked;
        std::vector<std::size_t> packed_at, unpacked_at;
        std::vector<std::exception_ptr> failed;
        std::uint64_t pos = 0;
        for (std::uint64_t first = 0; first < blocks;) {
            packed.clear();
            packed_at.assign(1, 0);
            unpacked_at.assign(1, 0);
            std::exception_ptr read_failed;
            std::uint64_t last = first;
            // At least one block per wave, then more while the unpacked total stays within 8 MiB:
            // 1 MiB blocks give eight per wave.
            while (last < blocks && (last == first || unpacked_at.back() + block_size <= kWaveBytes)) {
                // The final block's size is what is left of the total after earlier waves (pos)
                // and this wave's earlier blocks.
                std::uint64_t size = last + 1 == blocks ? total - pos - unpacked_at.back() : block_size;
                try {
                    src.read(csizes[last], packed);
                } catch (...) {
                    read_failed = std::current_exception();
                    break;
                }
                packed_at.push_back(packed.size());
                unpacked_at.push_back(unpacked_at.back() + size);
                ++last;
            }
            const std::size_t m = static_cast<std::size_t>(last - first);
            unpacked.resize(unpacked_at.back());
            failed.assign(m, nullptr);
            // Roughly 256 KiB of output per task: 64 KiB blocks give 4 blocks per task, and blocks
            // of 256 KiB or more give 1.
            const std::size_t per_chunk = static_cast<std::size_t>(
                std::max<std::uint64_t>(1, kChunkBytes / std::max<std::uint64_t>(block_size, 1)));
            parallel_for(m, per_chunk, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t k = lo; k < hi; ++k) {
                    try {
                        decompress_block(*comp_, packed.data() + packed_at[k], packed_at[k + 1] - packed_at[k],
                                         unpacked.data() + unpacked_at[k], unpacked_at[k + 1] - unpacked_at[k]);
                    } catch (...) {
                        // Failures are captured per block, since a worker thread cannot throw
                        // through parallel_for in order.
                        failed[k] = std::current_exception();
                    }
                }
            });
            // Blocks are delivered in file order, and the first failed block is rethrown only
            // after all earlier blocks have been handed on.
            for (std::size_t k = 0; k < m; ++k) {
                if (failed[k]) std::rethrow_exception(failed[k]);
                out.put(unpacked.data() + unpacked_at[k], unpacked_at[k + 1] - unpacked_at[k]);
            }
            if (read_failed) std::rethrow_exception(read_failed);
            // pos counts the bytes of all finished waves, for the last block's size.
            pos += unpacked_at.back();
            first = last;
        }
    }

    template <class T>
    void read_ascii(const pugi::xml_node& da, ScalarType type, std::string_view what, std::vector<T>& out) {
        // A double destination accepts only float types, and integer destinations refuse float
        // types, so "1.5" never reaches an integer parser.
        if constexpr (std::is_same_v<T, double>) {
            if (type != ScalarType::Float32 && type != ScalarType::Float64)
                throw Error("the " + std::string(what) + " array has type " + std::string(scalar_name(type)) +
                            ", expected Float32 or Float64");
        } else if (type == ScalarType::Float32 || type == ScalarType::Float64) {
            throw Error("the " + std::string(what) + " array has type " + std::string(scalar_name(type)) +
                        ", expected an integer type");
        }
        out = parse_tokens<T>(pcdata(da), is_xml_space, [&](const char* tok, const char* p) {
            T v{};
            bool ok;
            if constexpr (std::is_same_v<T, double>) {
                ok = parse_f64(std::string_view(tok, static_cast<std::size_t>(p - tok)), v);
            } else {
                auto [q, ec] = std::from_chars(tok, p, v);
                ok = q == p && ec == std::errc();
            }
            if (!ok)
                throw Error("invalid value \"" + std::string(tok, p) + "\" in the " + std::string(what) + " array" +
                            (std::is_same_v<T, std::uint64_t> && *tok == '-' ? " (negative)" : ""));
            if constexpr (std::is_same_v<T, double>)
                if (type == ScalarType::Float32) v = static_cast<float>(v);
            return v;
        });
    }

    bool be_, h64_;
    std::optional<Compressor> comp_;
    ByteSource& file_;
    std::optional<std::uint64_t> appended_;  // where the appended data starts in the file
    bool appended_b64_;
    const ArrayTexts* texts_;
    std::size_t window_;
    ReadBudget& budget_;
};

// Document type nodes are refused at any depth too; elements one level deeper than kMaxXmlDepth
// throw.
void check_depth(const pugi::xml_node& root) {
    // Iterative walk: a deep document must not exhaust the stack.
    std::vector<std::pair<pugi::xml_node, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxXmlDepth) throw Error("XML nesting deeper than " + std::to_string(kMaxXmlDepth) + " levels");
        for (pugi::xml_node c : node.children()) {
            if (c.type() == pugi::node_doctype) throw Error("XML document type declarations are not supported");
            if (c.type() == pugi::node_element) stack.emplace_back(c, depth + 1);
        }
    }
}

pugi::xml_node find_array(const pugi::xml_node& parent, std::string_view name) {
    // The first DataArray child whose Name matches exactly; a null node when none does.
    for (pugi::xml_node da : parent.children("DataArray"))
        if (name == da.attribute("Name").value()) return da;
    return {};
}

// Parses the markup, closed by hand where appended data cut it short, refusing invalid UTF-8,
// document types and deep nesting.
void parse_markup(XmlMarkup& head, pugi::xml_document& doc) {
    std::string& markup = head.markup;
    // Checked before parsing so the error can name the position of the first bad byte.
    std::size_t bad = first_invalid_utf8(markup);
    if (bad != markup.size()) throw Error("invalid UTF-8 in the XML markup" + text_position(markup, bad));
    if (head.appended_start) markup += "</VTKFile>";
    pugi::xml_parse_result parsed =
        doc.load_buffer(markup.data(), markup.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        throw Error(std::string("invalid XML: ") + parsed.description() +
                    text_position(markup, static_cast<std::size_t>(parsed.offset)));
    check_depth(doc);
}

// How the binary data of a file is laid out, from the VTKFile element's attributes.
struct Encoding {
    bool big_endian = false;
    bool header64 = false;
    std::optional<Compressor> compressor;
};

Encoding encoding_of(const pugi::xml_node& file) {
    // Missing attributes mean little-endian, UInt32 headers and no compression; an empty
    // compressor attribute also means none.
    Encoding enc;
    std::string_view order = file.attribute("byte_order").value();
    if (order == "BigEndian")
        enc.big_endian = true;
    else if (order != "LittleEndian" && !order.empty())
        throw Error("unknown byte_order \"" + std::string(order) + "\"");
    std::string_view header = file.attribute("header_type").value();
    if (header == "UInt64")
        enc.header64 = true;
    else if (header != "UInt32" && !header.empty())
        throw Error("unknown header_type \"" + std::string(header) + "\"");
    if (pugi::xml_attribute c = file.attribute("compressor"); c && *c.value()) {
        enc.compressor = compressor_from_name(c.value());
        if (!enc.compressor) throw Error("unknown compressor \"" + std::string(c.value()) + "\"");
    }
    return enc;
}

// The one piece of the unstructured grid.
pugi::xml_node grid_piece(const pugi::xml_node& file) {
    pugi::xml_node grid_node = file.child("UnstructuredGrid");
    if (!grid_node) throw Error("the file has no UnstructuredGrid element");
    // Only the first Piece is read; any later pieces are ignored.
    pugi::xml_node piece = grid_node.child("Piece");
    if (!piece) throw Error("the unstructured grid has no piece");
    return piece;
}

void read_points(ArrayDecoder& dec, const pugi::xml_node& piece, std::uint64_t npts, VtkGrid& grid) {
    pugi::xml_node points = piece.child("Points").child("DataArray");
    // A missing points array is accepted only for zero points, which yields an empty 0 x 3 array.
    if (npts == 0 && !points) {
        grid.points = ArrayF64::uninit({0, 3});
        return;
    }
    if (!points) throw Error("the piece has no points array");
    pugi::xml_attribute nc = points.attribute("NumberOfComponents");
    // The attribute must read exactly "3", so a value such as "03" is refused.
    if (nc && std::string_view(nc.value()) != "3") throw Error("points must have 3 components");
    // npts * 3 cannot overflow because read_vtu bounds npts to SIZE_MAX / 3.
    grid.points = dec.read<double>(points, "points", npts * 3);
    grid.points.reshape({npts, 3});
}

pugi::xml_node required_array(const pugi::xml_node& cells, const char* name) {
    pugi::xml_node da = find_array(cells, name);
    if (!da) throw Error(std::string("the cells have no ") + name + " array");
    return da;
}

// Polyhedra as one face stream per cell (faces), each cell's ending at its face offset.
void read_face_streams(ArrayDecoder& dec, const pugi::xml_node& cells, const pugi::xml_node& faces,
                       std::uint64_t ncells, VtkGrid& grid) {
    // The faces array has no expected count; the offsets array must have one entry per cell.
    grid.faces = dec.read_vector<std::uint64_t>(faces, "faces", std::nullopt);
    std::vector<std::int64_t> fo =
        dec.read_vector<std::int64_t>(required_array(cells, "faceoffsets"), "faceoffsets", ncells);
    // A cell that is no polyhedron marks its face offset with -1: carry the last end.
    grid.face_ends.resize(fo.size());
    std::uint64_t last = 0;
    // With face offsets -1, 5, -1, 12 the ends become 0, 5, 5, 12, each cell without faces
    // inheriting the previous end.
    for (std::size_t j = 0; j < fo.size(); ++j) {
        if (fo[j] >= 0) {
            if (static_cast<std::uint64_t>(fo[j]) < last) throw Error("the face offsets decrease");
            last = static_cast<std::uint64_t>(fo[j]);
        } else if (grid.types[j] == kVtkPolyhedron) {
            throw Error("polyhedron cell " + std::to_string(j) + " has no faces");
        }
        grid.face_ends[j] = last;
    }
}

// Faces stored once (face_connectivity), polyhedra listing them: rebuilt as one face stream per
// cell.
void read_shared_faces(ArrayDecoder& dec, const pugi::xml_node& cells, const pugi::xml_node& fc, std::uint64_t ncells,
                       VtkGrid& grid) {
    // Face k's vertices are fconn[foff[k-1], foff[k]), starting at 0 for face 0. Each polyhedron
    // lists face ids in p2f between consecutive polyhedron offsets.
    std::vector<std::uint64_t> fconn = dec.read_vector<std::uint64_t>(fc, "face_connectivity", std::nullopt);
    std::vector<std::uint64_t> foff =
        dec.read_vector<std::uint64_t>(required_array(cells, "face_offsets"), "face_offsets", std::nullopt);
    std::vector<std::uint64_t> p2f = dec.read_vector<std::uint64_t>(required_array(cells, "polyhedron_to_faces"),
                                                                    "polyhedron_to_faces", std::nullopt);
    std::vector<std::uint64_t> poff =
        dec.read_vector<std::uint64_t>(required_array(cells, "polyhedron_offsets"), "polyhedron_offsets", ncells);
    std::uint64_t prev = 0;
    grid.face_ends.resize(ncells);
    for (std::size_t j = 0; j < ncells; ++j) {
        std::uint64_t end = poff[j];
        if (end < prev || end > p2f.size()) throw Error("invalid polyhedron offsets");
        if (grid.types[j] == kVtkPolyhedron) {
            // A polyhedron's stream is its face count, then each face's vertex count and vertices:
            // faces 0 and 2 with foff 3, 6, 10 give 2, 3, v0 v1 v2, 4, v6 v7 v8 v9.
            grid.faces.push_back(end - prev);
            for (std::uint64_t k = prev; k < end; ++k) {
                std::uint64_t f = p2f[k];
                if (f >= foff.size()) throw Error("a polyhedron refers to a face that does not exist");
                std::uint64_t fb = f ? foff[f - 1] : 0, fe = foff[f];
                if (fb > fe || fe > fconn.size()) throw Error("invalid face offsets");
                // Faces shared by many polyhedra are copied into each: the streams may be far
                // larger than the arrays they come from.
                dec.budget().charge(fe - fb + 1, "the polyhedra's face streams");
                grid.faces.push_back(fe - fb);
                grid.faces.insert(grid.faces.end(), fconn.begin() + fb, fconn.begin() + fe);
            }
        }
        // Cells that are not polyhedra add nothing, so they repeat the previous end; prev still
        // advances past their p2f entries.
        grid.face_ends[j] = grid.faces.size();
        prev = end;
    }
}

void read_cells(ArrayDecoder& dec, const pugi::xml_node& piece, std::uint64_t ncells, VtkGrid& grid) {
    pugi::xml_node cells = piece.child("Cells");
    // Without cells and without a Cells element, the three arrays are left empty rather than
    // missing.
    if (ncells == 0 && !cells) {
        grid.connectivity = ArrayU64::uninit({0});
        grid.offsets = ArrayU64::uninit({0});
        grid.types = ArrayU64::uninit({0});
        return;
    }
    if (!cells) throw Error("the piece has no cells");
    // Types are read here, before any face arrays, because the face readers look up grid.types by
    // cell.
    grid.offsets = dec.read<std::uint64_t>(required_array(cells, "offsets"), "offsets", ncells);
    grid.types = dec.read<std::uint64_t>(required_array(cells, "types"), "types", ncells);
    // Offsets are cell ends, so the last one is the connectivity length the cells use.
    std::uint64_t conn_len = grid.offsets.empty() ? 0 : grid.offsets[grid.offsets.size() - 1];
    grid.connectivity = dec.read<std::uint64_t>(required_array(cells, "connectivity"), "connectivity", std::nullopt,
                                                &grid.connectivity_max);
    // A connectivity longer than the offsets need is accepted; only a shorter one is refused.
    if (grid.connectivity.size() < conn_len) throw Error("the cell offsets overrun the connectivity");
    // When both layouts are present, "faces" wins over face_connectivity.
    if (pugi::xml_node faces = find_array(cells, "faces"))
        read_face_streams(dec, cells, faces, ncells, grid);
    else if (pugi::xml_node fc = find_array(cells, "face_connectivity"))
        read_shared_faces(dec, cells, fc, ncells, grid);
}

}  // namespace

UMeshBase read_vtu(std::string_view text) {
    // The text is read in place through a memory source, with the default window.
    MemorySource mem(text);
    return read_vtu(mem);
}

static UMeshBase read_vtu(ByteSource& src, std::size_t window, VtuSideArrays* side, ReadBudget& budget) {
    XmlMarkup head = read_markup(src, window);
    pugi::xml_document doc;
    parse_markup(head, doc);
    std::optional<ArrayTexts> texts;
    // Span lists exist only when the markup scan left inline data in the file; otherwise every
    // array's text is in the parsed document.
    if (!head.whole) texts.emplace(doc, std::move(head.arrays));

    pugi::xml_node file = doc.child("VTKFile");
    if (!file) throw Error("not a VTK XML file: missing the VTKFile element");
    if (std::string_view kind = file.attribute("type").value(); kind != "UnstructuredGrid")
        throw Error("Wrong vtk data type: " + (kind.empty() ? std::string("none named") : std::string(kind)));
    Encoding enc = encoding_of(file);
    pugi::xml_node piece = grid_piece(file);
    std::uint64_t npts = parse_u64_attr(piece, "NumberOfPoints");
    std::uint64_t ncells = parse_u64_attr(piece, "NumberOfCells");
    // This bounds npts so that npts * 3 fits in size_t for the points array.
    if (npts > SIZE_MAX / 3) throw Error("too many points");

    ArrayDecoder dec(enc.big_endian, enc.header64, enc.compressor, src, head, texts ? &*texts : nullptr, window,
                     budget);
    VtkGrid grid;
    read_points(dec, piece, npts, grid);
    read_cells(dec, piece, ncells, grid);
    // Every numeric cell-data array becomes a cell field, side arrays included; only point data
    // skips its side and id arrays.
    for (pugi::xml_node da : piece.child("CellData").children("DataArray")) dec.take_cell_data(da, grid, ncells);
    // A piece's global ids and other side arrays travel apart; every other numeric point-data
    // array becomes a node field.
    const std::string point_ids_name = piece.child("PointData").attribute("GlobalIds").value();
    for (pugi::xml_node da : piece.child("PointData").children("DataArray")) {
        const std::string_view name = da.attribute("Name").value();
        // Skipped only when side arrays were asked for; without `side`, id arrays also become node
        // fields.
        if (side && ((!point_ids_name.empty() && name == point_ids_name) || side->point.count(std::string(name))))
            continue;
        dec.take_cell_data(da, grid, npts, DataSide::Points);
    }
    if (side) {
        // A requested name that the file lacks leaves its entry as it was.
        for (auto& [name, out] : side->point)
            if (pugi::xml_node da = find_array(piece.child("PointData"), name))
                out = dec.read<std::uint64_t>(da, "point-data \"" + name + "\"", npts);
        for (auto& [name, out] : side->cell)
            if (pugi::xml_node da = find_array(piece.child("CellData"), name))
                out = dec.read<std::uint64_t>(da, "cell-data \"" + name + "\"", ncells);
        // The attribute's value is recorded even when no array carries that name; the ids are then
        // left untouched.
        auto by_attribute = [&](const char* data, std::string& name, std::optional<ArrayU64>& out, std::uint64_t n) {
            name = piece.child(data).attribute("GlobalIds").value();
            if (pugi::xml_node da = name.empty() ? pugi::xml_node() : find_array(piece.child(data), name))
                out = dec.read<std::uint64_t>(da, "global ids \"" + name + "\"", n);
        };
        by_attribute("PointData", side->point_ids_name, side->point_ids, npts);
        by_attribute("CellData", side->cell_ids_name, side->cell_ids, ncells);
        // Copied before the grid is moved into mesh_from_vtk, keeping each cell's code in file
        // order.
        side->cell_types = grid.types;
    }
    return mesh_from_vtk(std::move(grid));
}

UMeshBase read_vtu(ByteSource& src, std::size_t window) {
    // A fresh budget for each call, so a single file is limited on its own.
    ReadBudget budget;
    return read_vtu(src, window, nullptr, budget);
}

UMeshBase read_vtu(ByteSource& src, VtuSideArrays& side, ReadBudget& budget) {
    // Reads with side arrays always use the default window.
    return read_vtu(src, InputStream::kWindow, &side, budget);
}

UMeshBase read_vtu(ByteSource& src, VtuSideArrays& side) {
    ReadBudget budget;
    return read_vtu(src, side, budget);
}

}  // namespace zentrel::io
