/*
 * Binds mesh reading and writing to Python. It provides UMesh methods for JSON text, read (a
 * static method) and write, module functions for the process-wide read limit, and private file
 * helpers used by the package. Every entry except get_read_limit runs inside guarded. File and
 * formatting work runs with the interpreter lock released, holding a shared borrow of any mesh it
 * reads. add_io_methods fills the method table, while add_read_limit_functions and
 * add_file_helpers add to a module and return false with a Python error set when that fails.
 */
#include "io.hpp"

#include <string_view>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyumesh.hpp"
#include "zentrel/io/document_writer.hpp"
#include "zentrel/io/file_access.hpp"
#include "zentrel/io/file_io.hpp"
#include "zentrel/io/read_limit.hpp"
#include "zentrel/io/vtk_io/pvtu_reader.hpp"

namespace zentra {

namespace {

// The text is formatted into pieces, then copied once into the Python string, each piece freed as
// soon as it is copied: the peak stays near the size of the text.
template <bool Pretty>
PyObject* json_text(const Params<0>& p, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        p.parse(args, nargs, kwnames);
        SharedBorrow b(self);
        std::vector<zentrel::io::Piece> pieces;
        bool ascii = true;
        std::size_t size = 0;
        // Formatting, summing the piece sizes and the ASCII check all run in one pass without the
        // interpreter lock; only the pieces and two scalars come out of it.
        without_gil([&] {
            zentrel::io::OutputBuffer out;
            zentrel::io::write_json(out, b.mesh(), Pretty);
            pieces = out.take_pieces();
            for (const auto& piece : pieces) size += piece.size();
            ascii = zentrel::io::document_is_ascii(b.mesh());
        });
        // Non-ASCII text is first joined into a std::string and then handed to to_pystr to become
        // a str.
        if (!ascii) {
            std::string text(size, '\0');
            without_gil([&] { zentrel::io::copy_pieces(pieces, text.data()); });
            return to_pystr(text).release();
        }
        // A maximum character of 127 makes a one-byte-per-character string, so its buffer takes
        // the ASCII bytes as they are: a 10-byte text becomes a 10-character str.
        Ref str(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
        check_py(str.get());
        // Nobody else holds the new string yet: it is filled without the interpreter lock.
        char* dst = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get()));
        without_gil([&] { zentrel::io::copy_pieces(pieces, dst); });
        return str.release();
    });
}

constexpr Params<0> to_json_params{"to_json", {}, 0};
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return json_text<false>(to_json_params, self, args, nargs, kwnames);
}

constexpr Params<0> to_json_pretty_params{"to_json_pretty", {}, 0};
PyObject* to_json_pretty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return json_text<true>(to_json_pretty_params, self, args, nargs, kwnames);
}

// The one argument of read and write.
std::string path_argument(const Params<1>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [path] = p.parse(args, nargs, kwnames);
    return to_path(path, "path");
}

constexpr Params<1> read_params{"read", {"path"}, 1};
PyObject* read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // read is static, so no mesh is borrowed; the path is converted while the lock is held,
        // and only the read itself runs without it.
        const std::string path = path_argument(read_params, args, nargs, kwnames);
        return wrap_mesh(without_gil([&] { return zentrel::io::read(path); })).release();
    });
}

// Every failure of the writer is raised: a write that silently did nothing would be taken
// for a success.
constexpr Params<1> write_params{"write", {"path"}, 1};
PyObject* write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const std::string path = path_argument(write_params, args, nargs, kwnames);
        // Writing only reads the mesh, so a shared borrow is enough.
        SharedBorrow b(self);
        without_gil([&] { zentrel::io::write(path, b.mesh()); });
        Py_RETURN_NONE;
    });
}

PyObject* set_read_limit(PyObject*, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        std::uint64_t bytes = 0;
        // None leaves bytes at 0, which set_read_limit stores as no limit.
        if (arg != Py_None) {
            // Booleans are ints to Python but never a size.
            if (PyBool_Check(arg) || !PyIndex_Check(arg)) {
                PyErr_Format(PyExc_TypeError, "set_read_limit: bytes must be an int or None, not %s",
                             Py_TYPE(arg)->tp_name);
                return nullptr;
            }
            Ref n(check_py(PyNumber_Index(arg)));
            // The sign test is done on the Python int, so a value of any size is compared without
            // overflow; -1 raises ValueError here.
            int negative = PyObject_RichCompareBool(n.get(), Ref(check_py(PyLong_FromLong(0))).get(), Py_LT);
            check_py(negative >= 0);
            if (negative) raise(PyExc_ValueError, "set_read_limit: bytes must be 0 or more (0 or None: no limit)");
            // Above 2^64 - 1 the conversion fails with OverflowError, which the next line turns
            // into a throw.
            bytes = PyLong_AsUnsignedLongLong(n.get());
            check_py(!(bytes == static_cast<std::uint64_t>(-1) && PyErr_Occurred()));
        }
        zentrel::io::set_read_limit(bytes);
        Py_RETURN_NONE;
    });
}

PyObject* get_read_limit(PyObject*, PyObject*) {
    std::uint64_t bytes = zentrel::io::read_limit();
    // A limit of 0 reads back as None, the same None that set_read_limit accepts.
    if (bytes == 0) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(bytes);
}

// The buffers of a sequence of bytes-like objects, exported (and so kept unchanged) until the
// end of the call.
class Buffers {
public:
    // The tuple snapshots the sequence and holds a reference to each item, so the objects behind
    // the views stay alive even if the caller's list changes.
    explicit Buffers(PyObject* seq, const char* name) : items_(PySequence_Tuple(seq)) {
        if (!items_) {
            // Any conversion error is replaced by the argument error below.
            PyErr_Clear();
            raise_argument(name, "expected a sequence of bytes-like objects");
        }
        Py_ssize_t n = PyTuple_GET_SIZE(items_.get());
        views_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_buffer view{};
            // PyBUF_C_CONTIGUOUS makes buf and len describe the whole object as one run of bytes,
            // which is what chunks returns.
            if (PyObject_GetBuffer(PyTuple_GET_ITEM(items_.get(), i), &view, PyBUF_C_CONTIGUOUS) != 0) {
                PyErr_Clear();
                release();  // no destructor runs for a constructor that throws
                raise_argument(name, "expected a sequence of contiguous bytes-like objects");
            }
            views_.push_back(view);
        }
    }
    // The destructor body runs before items_ is destroyed, so every view is released while the
    // tuple still holds its object.
    ~Buffers() { release(); }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    // The views point into the exported buffers and are valid only while this object lives.
    std::vector<std::string_view> chunks() const {
        std::vector<std::string_view> out;
        out.reserve(views_.size());
        for (const Py_buffer& v : views_)
            out.emplace_back(static_cast<const char*>(v.buf), static_cast<std::size_t>(v.len));
        return out;
    }

private:
    void release() {
        for (Py_buffer& v : views_) PyBuffer_Release(&v);
        views_.clear();
    }

    Ref items_;
    std::vector<Py_buffer> views_;
};

// _write_file_atomically(path, chunks): the bytes of `chunks`, in order, as the file at `path`,
// through the writer of UMesh.write (zentra.dist writes its collections with it).
constexpr Params<2> write_file_atomically_params{"_write_file_atomically", {"path", "chunks"}, 2};
PyObject* write_file_atomically(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [path_obj, chunks_obj] = write_file_atomically_params.parse(args, nargs, kwnames);
        const std::string path = to_path(path_obj, "path");
        Buffers buffers(chunks_obj, "chunks");
        // The string_views are taken with the lock held; the lock-free write then reads memory
        // that stays exported until buffers goes out of scope.
        const std::vector<std::string_view> chunks = buffers.chunks();
        without_gil([&] {
            // A C file name ends at its first NUL, so a path holding one would name a different
            // file; it is refused instead.
            if (path.find('\0') != std::string::npos) throw zentrel::Error("the path contains a NUL character");
            zentrel::io::write_file_atomically(path, chunks);
        });
        Py_RETURN_NONE;
    });
}

// _pvtu_piece_path(index_path, source, allow_outside=False): the file of a .pvtu index's piece,
// with the reader's rule for pieces outside the index's folder.
constexpr Params<3> pvtu_piece_path_params{"_pvtu_piece_path", {"index_path", "source", "allow_outside"}, 2, {"False"}};
PyObject* pvtu_piece_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [index, source, outside] = pvtu_piece_path_params.parse(args, nargs, kwnames);
        std::string index_path = to_str(index, "index_path"), src = to_str(source, "source");
        bool allow = to_bool(outside, "allow_outside", false);
        return to_pystr(zentrel::io::piece_path(index_path, src, allow)).release();
    });
}

// _write_msh(mesh, path, version, binary): zentra.write_msh's work, its arguments checked there.
constexpr Params<4> write_msh_params{"_write_msh", {"mesh", "path", "version", "binary"}, 4};
PyObject* write_msh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [mesh_obj, path_obj, version_obj, binary_obj] = write_msh_params.parse(args, nargs, kwnames);
        // mesh is an argument, not self, so its type is checked before it is borrowed.
        as_umesh(mesh_obj, "mesh");
        const std::string path = to_path(path_obj, "path");
        // Options are built before the borrow and the write, so a rejected version or binary value
        // fails before write_msh_file is called.
        const zentrel::io::MshOptions options =
            zentrel::io::msh_options(to_str(version_obj, "version"), to_bool(binary_obj, "binary", false));
        SharedBorrow b(mesh_obj);
        without_gil([&] { zentrel::io::write_msh_file(path, b.mesh(), options); });
        Py_RETURN_NONE;
    });
}

}  // namespace

bool add_read_limit_functions(PyObject* module) {
    // Static because the module keeps pointers to these entries for its whole life; the zeroed
    // entry ends the table.
    static PyMethodDef defs[] = {
        {"set_read_limit", set_read_limit, METH_O,
         "set_read_limit(bytes, /)\n--\n\nRefuse, from now on, every read whose decoded data would exceed bytes "
         "bytes (8 per coordinate, node number or field value), before allocating it; 0 or None for no limit (the "
         "default). Process-wide; a read in progress keeps the limit it started with."},
        function<get_read_limit>(Params<0>{"get_read_limit", {}, 0},
                                 "The limit set_read_limit set, in bytes, or None when there is none."),
        {nullptr, nullptr, 0, nullptr},
    };
    return PyModule_AddFunctions(module, defs) == 0;
}

bool add_file_helpers(PyObject* module) {
    static PyMethodDef defs[] = {
        function<write_file_atomically>(write_file_atomically_params),
        function<pvtu_piece_path>(pvtu_piece_path_params),
        function<write_msh>(write_msh_params),
        {nullptr, nullptr, 0, nullptr},
    };
    return PyModule_AddFunctions(module, defs) == 0;
}

void add_io_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<to_json>(to_json_params));
    m.push_back(method<to_json_pretty>(to_json_pretty_params));
    // read is registered as a static method: it is called on the class and makes a new mesh from
    // the file.
    m.push_back(static_method<read>(read_params));
    m.push_back(method<write>(write_params));
}

}  // namespace zentra
