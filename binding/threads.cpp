/*
 * Exposes the core library's thread count and its cache of freed blocks as module functions.
 * set_num_threads checks its argument and passes it to zentrel, get_num_threads reads the count
 * back, and release_memory reports the cached bytes before freeing them. add_thread_functions
 * registers all three on a given module.
 */
#include "threads.hpp"

#include "args.hpp"
#include "errors.hpp"

#include "zentrel/mesh/block_cache.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentra {

namespace {

PyObject* set_num_threads(PyObject*, PyObject* arg) {
    // Booleans are ints to Python but never a thread count.
    if (PyBool_Check(arg) || !PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "set_num_threads: n must be an int, not %s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    // PyLong_AsLongAndOverflow flags values outside long in `overflow` without raising, so huge
    // ints reach the ValueError below.
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(arg, &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    // The 1 to 4096 range also makes the cast to int exact; e.g. 0 or 5000 raise ValueError.
    if (overflow != 0 || n < 1 || n > 4096) {
        PyErr_SetString(PyExc_ValueError, "set_num_threads: n must be between 1 and 4096");
        return nullptr;
    }
    zentrel::set_num_threads(static_cast<int>(n));
    Py_RETURN_NONE;
}

PyObject* get_num_threads(PyObject*, PyObject*) { return PyLong_FromLong(zentrel::num_threads()); }

PyObject* release_memory(PyObject*, PyObject*) {
    // Read before the release, so the result is the number of bytes being given back, 0 when the
    // cache is empty.
    const std::size_t bytes = zentrel::cached_block_bytes();
    zentrel::release_cached_blocks();
    return PyLong_FromSize_t(bytes);
}

}  // namespace

bool add_thread_functions(PyObject* module) {
    // Static because the function objects the module creates keep pointers into these entries.
    static PyMethodDef defs[] = {
        {"set_num_threads", set_num_threads, METH_O,
         "set_num_threads(n, /)\n--\n\nUse up to n threads (n >= 1) in the mesh operations started from now on."},
        function<get_num_threads>(Params<0>{"get_num_threads", {}, 0},
                                  "The number of threads mesh operations may use; by default the cores available "
                                  "to the process."),
        function<release_memory>(Params<0>{"release_memory", {}, 0},
                                 "Return to the system the large blocks that freed arrays leave for the next "
                                 "operation to reuse when the ZENTRA_BLOCK_CACHE_BYTES environment variable allows "
                                 "some; the number of bytes released."),
        {nullptr, nullptr, 0, nullptr},
    };
    return PyModule_AddFunctions(module, defs) == 0;
}

}  // namespace zentra
