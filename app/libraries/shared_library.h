// A system library opened by its soname when a command first needs it. It stays loaded for the
// rest of the process, this object gone or not (GLib, under libsigrok, cannot be unloaded
// safely, and nothing gains from closing the others).
#pragma once

#include <stdexcept>
#include <string>

class SharedLibrary {
public:
    // Throws std::runtime_error with the loader's reason when soname does not load.
    explicit SharedLibrary(const char* soname);

    // Sets function to the library's symbol name (searched in the library and what it loaded);
    // throws std::runtime_error when it has none.
    template <class Function>
    void Bind(Function& function, const char* name) const {
        function = reinterpret_cast<Function>(Symbol(name));
    }

private:
    void* Symbol(const char* name) const;

    std::string soname_;
    void*       handle_ = nullptr;
};

// Declares a member per function of a list, typed as the header declares the function, and
// binds them all: LIST(X) calls X(name) for each.
#define USB2UTMI_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
#define USB2UTMI_BIND_FUNCTION(name) library.Bind(api.name, #name);
