// Dynamic loading over dlopen. Threads: any. Locks: only the loader's own.
#include "sd_dyn.hpp"

#include <dlfcn.h>

#include "sd_string.hpp"

namespace qen {

zarn_status _zarnDyn_Open(void** handle, const char* libname) {
    if (handle == nullptr) return ZARN_INVALID_ARG;
    // RTLD_LAZY resolves functions on their first call. RTLD_GLOBAL lets libraries loaded later
    // see this one's symbols. *handle is left untouched on failure.
    void* h = dlopen(libname, RTLD_LAZY | RTLD_GLOBAL);
    if (h == nullptr) return ZARN_NOT_FOUND;
    *handle = h;
    return ZARN_OK;
}

zarn_status _zarnDyn_Symbol(void* handle, const char* name, void** address) {
    if (handle == nullptr || name == nullptr || address == nullptr) return ZARN_INVALID_ARG;
    // Clears any earlier loader error, so a later DescribeError reports this lookup's failure.
    dlerror();
    void* found = dlsym(handle, name);
    // A symbol whose address is null is treated as not found.
    if (found == nullptr) return ZARN_NOT_FOUND;
    *address = found;
    return ZARN_OK;
}

zarn_status _zarnDyn_Object(void* handle, const char* name, void** address) {
    return _zarnDyn_Symbol(handle, name, address);
}

zarn_status _zarnDyn_BindAll(void* handle, const DynBinding* bindings, const DynBinding** err_binding) {
    if (handle == nullptr || bindings == nullptr) return ZARN_INVALID_ARG;
    if (err_binding != nullptr) *err_binding = nullptr;
    // Walks until the entry with a null name. Entries bound before a failure stay bound.
    for (const DynBinding* b = bindings; b->function_name != nullptr; ++b) {
        if (b->function_variable == nullptr) {
            if (err_binding != nullptr) *err_binding = b;
            return ZARN_INVALID_ARG;
        }
        zarn_status status = _zarnDyn_Symbol(handle, b->function_name, b->function_variable);
        if (status != ZARN_OK) {
            if (err_binding != nullptr) *err_binding = b;
            return status;
        }
    }
    return ZARN_OK;
}

zarn_status _zarnDyn_Close(void* handle) {
    if (handle == nullptr) return ZARN_INVALID_ARG;
    // Any dlclose failure is reported as ZARN_INVALID_ARG.
    return dlclose(handle) == 0 ? ZARN_OK : ZARN_INVALID_ARG;
}

zarn_status _zarnDyn_DescribeError(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    // dlerror gives the last error once and then null, so a second call copies "".
    const char* text = dlerror();
    _zarn_StringCopy(buf, size, text != nullptr ? text : "", 0);
    return ZARN_OK;
}

}  // namespace qen
