// Directory listing and file facts. Threads: any. Locks: none.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct DirHandle;
using _zarnDir = DirHandle*;

// Opens path and gives the first entry that is not a directory (by the entry's own status,
// links not followed) as an allocated name (free with _zarnDir_FreeName). Null when the
// directory cannot be read or holds no such entry (nothing to close then).
_zarnDir _zarnDir_FindFirstFile(const char* path, char** name);
// The next such entry; ZARN_NOT_FOUND at the end.
zarn_status _zarnDir_FindNextFile(const char* path, _zarnDir dir, char** name);
zarn_status _zarnDir_Close(_zarnDir dir);
void _zarnDir_FreeName(char* name);

// Modification time in seconds since the epoch, or -1.
zarn_long _zarnFile_LastModified(const char* path);
zarn_bool _zarnFile_IsAbsolutePath(const char* path);

}  // namespace qen
