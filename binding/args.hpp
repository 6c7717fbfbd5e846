#pragma once

#include "pyref.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace zentra {

// The parameter list of a function or method: its name, its parameters' names and how many of
// them are required. The optional ones follow; `defaults` holds the Python text of their default
// values in order (one not listed defaults to None). The same list parses the arguments and
// writes the text signature of the docstring, so a parameter name is written once.
//
// Parsing (METH_FASTCALL | METH_KEYWORDS) leaves the slots of parameters that were not given NULL
// (the method applies the default); a missing required parameter raises TypeError
// "argument 'NAME': missing required argument".
//
//     constexpr Params<2> descend_params{"descend", {"src_dim", "target_dim"}, 0};
//     auto [src, target] = descend_params.parse(args, nargs, kwnames);
template <std::size_t N>
struct Params {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required;
    std::array<const char*, N> defaults{};

    std::array<PyObject*, N> parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
    // Tuple/dict form, for tp_new.
    std::array<PyObject*, N> parse_tuple(PyObject* args, PyObject* kwargs) const;

    // "function(a, b=None)\n--\n\n" followed by `note`; a method's list starts with $self.
    std::string text_signature(bool method, std::string_view note = {}) const;
};

namespace detail {
void parse_fastcall(const char* function, const char* const* names, std::size_t n, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void parse_tuple(const char* function, const char* const* names, std::size_t n, std::size_t required, PyObject* args,
                 PyObject* kwargs, PyObject** out);
std::string text_signature(const char* function, const char* const* names, const char* const* defaults, std::size_t n,
                           std::size_t required, bool method, std::string_view note);
// A docstring kept for the life of the process (method tables point into it).
const char* keep_doc(std::string doc);

template <auto F>
PyMethodDef entry(const char* name, const char* doc, int flags) {
    if constexpr (std::is_convertible_v<decltype(F), PyCFunction>)
        return {name, F, flags, doc};
    else
        return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)), flags, doc};
}
}  // namespace detail

// Method table entries. Each one's docstring is the text signature built from the Params its
// function parses, followed by `note`. F is a METH_FASTCALL | METH_KEYWORDS function, or a
// METH_NOARGS one (PyCFunction) for a method without parameters.
template <auto F, std::size_t N>
PyMethodDef method(const Params<N>& p, std::string_view note = {}) {
    constexpr bool noargs = std::is_convertible_v<decltype(F), PyCFunction>;
    static_assert(!noargs || N == 0, "a METH_NOARGS method has no parameters");
    return detail::entry<F>(p.function, detail::keep_doc(p.text_signature(true, note)),
                            noargs ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS);
}

// A static method (no $self) of a class.
template <auto F, std::size_t N>
PyMethodDef static_method(const Params<N>& p, std::string_view note = {}) {
    return detail::entry<F>(p.function, detail::keep_doc(p.text_signature(false, note)),
                            METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
}

// A module function (METH_NOARGS when F is a PyCFunction, as for `method`).
template <auto F, std::size_t N>
PyMethodDef function(const Params<N>& p, std::string_view note = {}) {
    constexpr bool noargs = std::is_convertible_v<decltype(F), PyCFunction>;
    static_assert(!noargs || N == 0, "a METH_NOARGS function has no parameters");
    return detail::entry<F>(p.function, detail::keep_doc(p.text_signature(false, note)),
                            noargs ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS);
}

template <std::size_t N>
std::array<PyObject*, N> Params<N>::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    detail::parse_fastcall(function, names.data(), N, required, args, nargs, kwnames, out.data());
    return out;
}

template <std::size_t N>
std::array<PyObject*, N> Params<N>::parse_tuple(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    detail::parse_tuple(function, names.data(), N, required, args, kwargs, out.data());
    return out;
}

template <std::size_t N>
std::string Params<N>::text_signature(bool method, std::string_view note) const {
    return detail::text_signature(function, names.data(), defaults.data(), N, required, method, note);
}

}  // namespace zentra
