/*
 * Parses the arguments of a Python call against a fixed list of parameter names into an array of
 * slots, and builds the text signature that heads a docstring. Both parsers follow the same order:
 * reject too many positionals, copy the positionals into the first slots, place each keyword by
 * name, then check that the leading required slots are filled. The slots hold borrowed references
 * and must all start null, because a slot that is already set is how a duplicate is detected.
 * keep_doc stores the built docstrings so method tables can point into them.
 */
#include "args.hpp"

#include <deque>
#include <string>

#include "errors.hpp"

namespace zentra::detail {

namespace {

// Returns n when no name matches, a sentinel that place_keyword tests for.
std::size_t find_name(PyObject* key, const char* const* names, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
    return n;
}

void place_keyword(const char* function, PyObject* key, PyObject* value, const char* const* names, std::size_t n,
                   PyObject** out) {
    // A key that is not a str is treated as unknown without any comparison.
    std::size_t i = PyUnicode_Check(key) ? find_name(key, names, n) : n;
    if (i == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, key);
        throw PyErrorSet{};
    }
    // A slot that is already filled here was set by a positional, so this relies on every slot
    // starting null.
    if (out[i]) raise_argument(names[i], "given by name and by position");
    out[i] = value;
}

void check_positional(const char* function, std::size_t n, Py_ssize_t nargs) {
    // For example, n=2 and nargs=3 gives "f() takes at most 2 arguments (3 given)".
    if (static_cast<std::size_t>(nargs) > n)
        raise(PyExc_TypeError, std::string(function) + "() takes at most " + std::to_string(n) + " argument" +
                                   (n == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
}

void check_required(const char* const* names, std::size_t required, PyObject** out) {
    // Only the leading slots are checked, because required parameters come before the optional
    // ones.
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) raise_argument(names[i], "missing required argument");
}

}  // namespace

void parse_fastcall(const char* function, const char* const* names, std::size_t n, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    check_positional(function, n, nargs);
    // check_positional has already run, so nargs is at most n and these writes stay inside out.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // In the vectorcall convention the keyword values follow the positionals in args, so the
        // value for name k is args[nargs + k].
        for (Py_ssize_t k = 0; k < nk; ++k)
            place_keyword(function, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], names, n, out);
    }
    check_required(names, required, out);
}

void parse_tuple(const char* function, const char* const* names, std::size_t n, std::size_t required, PyObject* args,
                 PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    check_positional(function, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(function, key, value, names, n, out);
    }
    check_required(names, required, out);
}

std::string text_signature(const char* function, const char* const* names, const char* const* defaults, std::size_t n,
                           std::size_t required, bool method, std::string_view note) {
    std::string s = std::string(function) + (method ? "($self" : "(");
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 || method) s += ", ";
        s += names[i];
        // defaults is indexed from the first optional parameter. For example, function "f" with
        // names a and b, required 1, a null default, and method set yields "f($self, a, b=None)".
        if (i >= required) {
            const char* d = defaults[i - required];
            s.append("=").append(d ? d : "None");
        }
    }
    return s.append(")\n--\n\n").append(note);
}

const char* keep_doc(std::string doc) {
    // Filled while modules initialise, under the interpreter lock; a deque never moves its items.
    static std::deque<std::string> docs;
    return docs.emplace_back(std::move(doc)).c_str();
}

}  // namespace zentra::detail
