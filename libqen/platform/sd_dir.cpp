// Directory listing and file facts over opendir/lstat. Threads: any. Locks: none.
#include "sd_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace qen {

// Keeps the opened path so each entry's full path can be built for lstat.
struct DirHandle {
    DIR* dir = nullptr;
    std::string path;
};

namespace {

// The next entry that is not a directory, as an allocated name; null at the end.
char* nextFileName(DirHandle* d) {
    // Each entry is tested with lstat on path plus name, so a symbolic link counts as a file even
    // when it points at a directory. Entries whose lstat fails are skipped, as are "." and "..".
    while (dirent* entry = readdir(d->dir)) {
        std::string full = d->path;
        // A separator is added only when missing: "dir" and "dir/" both give "dir/name".
        if (!full.empty() && full.back() != '/') full += '/';
        full += entry->d_name;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        char* copy = strdup(entry->d_name);
        // A failed copy skips that entry rather than ending the listing.
        if (copy != nullptr) return copy;
    }
    return nullptr;
}

}  // namespace

_zarnDir _zarnDir_FindFirstFile(const char* path, char** name) {
    if (path == nullptr || name == nullptr) return nullptr;
    *name = nullptr;
    std::unique_ptr<DirHandle> d;
    try {
        d = std::make_unique<DirHandle>();
        d->path = path;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    d->dir = opendir(path);
    // The unique_ptr frees the handle here, and nothing needs closing.
    if (d->dir == nullptr) return nullptr;
    *name = nextFileName(d.get());
    // A directory with no file entries is closed and reported as null, the same as one that could
    // not be opened.
    if (*name == nullptr) {
        closedir(d->dir);
        return nullptr;
    }
    return d.release();
}

zarn_status _zarnDir_FindNextFile(const char* /*path*/, _zarnDir dir, char** name) {
    if (dir == nullptr || name == nullptr) return ZARN_INVALID_ARG;
    *name = nextFileName(dir);
    return *name == nullptr ? ZARN_NOT_FOUND : ZARN_OK;
}

zarn_status _zarnDir_Close(_zarnDir dir) {
    if (dir == nullptr) return ZARN_INVALID_ARG;
    std::unique_ptr<DirHandle> owned(dir);
    closedir(dir->dir);
    return ZARN_OK;
}

void _zarnDir_FreeName(char* name) {
    std::free(name);
}

zarn_long _zarnFile_LastModified(const char* path) {
    if (path == nullptr) return -1;
    struct stat st {};
    if (stat(path, &st) != 0) return -1;
    // stat follows links, unlike the listing's lstat, so a link reports its target's time.
    return static_cast<zarn_long>(st.st_mtime);
}

zarn_bool _zarnFile_IsAbsolutePath(const char* path) {
    return path != nullptr && path[0] == '/' ? ZARN_TRUE : ZARN_FALSE;
}

}  // namespace qen
