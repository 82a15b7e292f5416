/*
 * Fills one table from three libraries in turn; if one fails, no table is kept and the next call
 * starts over.
 */
#include "app/libraries/sigrok_api.h"

namespace {

SigrokApi Load() {
    SigrokApi api;
    {
        // The bind macro expects a variable named library, hence one block per library.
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
    return LoadedOnce<Load>(path, "reading a sigrok session needs libsigrok");
}
