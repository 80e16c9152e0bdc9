// vorex -- a shared library opened by its soname when first needed, and the
// functions looked up in it, each reason for failing said the same way.
#pragma once

#include <dlfcn.h>

#include <string>

namespace dynamic_library {

/// Opens the library (RTLD_NOW | RTLD_LOCAL); it stays loaded for the rest
/// of the process. Null when it cannot be had, with failure set to
/// "cannot load SONAME: REASON".
inline void* open(const char* soname, std::string& failure) {
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        failure = std::string("cannot load ") + soname + ": " +
                  (error != nullptr ? error : "unknown error");
    }
    return library;
}

/// Looks name up in library (opened as soname) into target, a pointer of the
/// function's declared type. False when it is not there, with failure set
/// to "cannot load SONAME: REASON".
template <typename Function>
bool look_up(void* library, const char* soname, const char* name, Function& target,
             std::string& failure) {
    dlerror();
    void* found = dlsym(library, name);
    if (found == nullptr) {
        const char* error = dlerror();
        failure = std::string("cannot load ") + soname + ": " +
                  (error != nullptr ? error : std::string(name) + " is missing");
        return false;
    }
    target = reinterpret_cast<Function>(found);
    return true;
}

}  // namespace dynamic_library
