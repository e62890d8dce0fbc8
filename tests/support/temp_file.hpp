// A file in /tmp with given content and mode, removed with the object; for tests that hand a
// file's path to the tool (passwords, JSON lines for a checker). path() is empty when the file
// could not be made.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zarntest {

class TempFile {
  public:
    explicit TempFile(const std::string& content, mode_t mode = 0600) {
        char name[] = "/tmp/zarn-test-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            fchmod(fd, mode) != 0) {
            unlink(name);
            path_.clear();
        }
        close(fd);
    }
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace zarntest
