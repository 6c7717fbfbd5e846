#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyumesh.hpp"
#include "zentrel/io/document_writer.hpp"
#include "zentrel/io/file_io.hpp"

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
        without_gil([&] {
            zentrel::io::OutputBuffer out;
            zentrel::io::write_json(out, b.mesh(), Pretty);
            pieces = out.take_pieces();
            for (const auto& piece : pieces) size += piece.size();
            ascii = zentrel::io::document_is_ascii(b.mesh());
        });
        if (!ascii) {
            std::string text(size, '\0');
            without_gil([&] { zentrel::io::copy_pieces(pieces, text.data()); });
            return to_pystr(text).release();
        }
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
        SharedBorrow b(self);
        without_gil([&] { zentrel::io::write(path, b.mesh()); });
        Py_RETURN_NONE;
    });
}

}  // namespace

void add_io_methods(std::vector<PyMethodDef>& m) {
    m.push_back(method<to_json>(to_json_params));
    m.push_back(method<to_json_pretty>(to_json_pretty_params));
    m.push_back(static_method<read>(read_params));
    m.push_back(method<write>(write_params));
}

}  // namespace zentra
