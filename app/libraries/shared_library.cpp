#include "app/libraries/shared_library.h"

#include <dlfcn.h>

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
    // RTLD_NOW: a missing function shows here, at once, not as a crash in the middle of a read.
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error(reason != nullptr ? reason : soname_ + " does not load");
    }
}

void* SharedLibrary::Symbol(const char* name) const {
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr)
        throw std::runtime_error(soname_ + " has no " + name);
    return symbol;
}
