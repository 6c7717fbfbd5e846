/*
 * Turns failures into Python exceptions. raise, raise_argument and raise_internal set the Python
 * error and then throw PyErrorSet. set_python_error_from_current_exception is called inside a
 * catch handler and turns the exception in flight into a pending Python error. Core-library and
 * standard-library failures become zentra.InternalError, and allocation failure becomes
 * MemoryError.
 */
#include "errors.hpp"

#include <exception>
#include <new>
#include <string_view>

#include "zentrel/mesh/error.hpp"

namespace zentra {

PyObject* internal_error_type() {
    // Created once, on the first call. If creation fails, nullptr is cached and returned on every
    // later call, and the creation error is set only on that first call.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "zentra.InternalError",
        "Failure of the zentra core library. It derives from BaseException, not Exception, so that, like "
        "SystemExit, it is not caught by a bare `except Exception`.",
        PyExc_BaseException, nullptr);
    return type;
}

namespace {

// Messages quote tokens read from files, which may be any bytes: a strict UTF-8 decode would
// replace the reader's error with a UnicodeDecodeError.
void set_error(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    set_error(type, message);
    throw PyErrorSet{};
}

void raise_argument(const char* name, const std::string& message, PyObject* type) {
    raise(type, std::string("argument '") + name + "': " + message);
}

void raise_internal(const std::string& message) {
    PyObject* t = internal_error_type();
    if (!t) throw PyErrorSet{};
    raise(t, message);
}

void set_python_error_from_current_exception() {
    try {
        // Rethrows the exception being handled, so this must run inside a catch block; with none
        // in flight, std::terminate is called.
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error flagged without an exception set");
    } catch (const zentrel::Error& e) {
        if (PyObject* t = internal_error_type()) set_error(t, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (PyObject* t = internal_error_type()) set_error(t, e.what());
    } catch (...) {
        if (PyObject* t = internal_error_type()) PyErr_SetString(t, "unknown internal failure");
    }
}

}  // namespace zentra
