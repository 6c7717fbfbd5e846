#pragma once

// The message of a failure, shared by the C++ tests.

#include <string>

#include "zentrel/mesh/error.hpp"

namespace test_support {

// What error_of returns when nothing was thrown: no message of the library reads so.
inline const std::string kNoError = "<no error>";

// The message of the zentrel::Error that f() throws, or kNoError.
inline std::string error_of(auto&& f) {
    try {
        f();
    } catch (const zentrel::Error& e) {
        return e.what();
    }
    return kNoError;
}

}  // namespace test_support
