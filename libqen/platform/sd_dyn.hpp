// Dynamic loading of shared objects. Threads: any. Locks: none of ours (the loader has its own).
#pragma once

#include <cstddef>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// One symbol to bind: the address goes to *function_variable. A list ends with a null name.
struct DynBinding {
    void** function_variable;
    const char* function_name;
};
using _zarnDyn_Binding = DynBinding;

// Loads libname (null: the program itself) with lazy binding and global symbols.
// ZARN_NOT_FOUND when it cannot be loaded.
zarn_status _zarnDyn_Open(void** handle, const char* libname);
// Address of a function / object; ZARN_NOT_FOUND when missing.
zarn_status _zarnDyn_Symbol(void* handle, const char* name, void** address);
zarn_status _zarnDyn_Object(void* handle, const char* name, void** address);
// Binds every entry; on a missing symbol *err_binding (optional) names the failing entry.
zarn_status _zarnDyn_BindAll(void* handle, const DynBinding* bindings, const DynBinding** err_binding);
zarn_status _zarnDyn_Close(void* handle);
// The loader's last error text ("" when none), cut to size.
zarn_status _zarnDyn_DescribeError(char* buf, std::size_t size);

}  // namespace qen
