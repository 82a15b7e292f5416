#include "app/libraries/sigrok_api.h"

#include <stdexcept>

#include "app/error.h"

namespace {

SigrokApi Load() {
    SigrokApi api;
    {
        const SharedLibrary library(USB2UTMI_SIGROK_SONAME);
        USB2UTMI_SIGROK_FUNCTIONS(USB2UTMI_BIND_FUNCTION)
    }
    {
        const SharedLibrary library(USB2UTMI_ZIP_SONAME);
        USB2UTMI_ZIP_FUNCTIONS(USB2UTMI_BIND_FUNCTION)
    }
    {
        const SharedLibrary library(USB2UTMI_GLIB_SONAME);
        USB2UTMI_GLIB_FUNCTIONS(USB2UTMI_BIND_FUNCTION)
    }
    return api;
}

}  // namespace

const SigrokApi& Sigrok(const std::string& path) {
    try {
        // Loaded once, by whichever thread asks first; a failed load is tried again next time.
        static const SigrokApi api = Load();
        return api;
    } catch (const std::runtime_error& e) {
        throw InputError::In(path, std::string("reading a sigrok session needs libsigrok: ") +
                                       Excerpt(e.what(), 3 * EXCERPT_LIMIT));
    }
}
