// Passwords from files and from the environment. Threads and locks: see secrets.hpp.
#include "secrets.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Closes the descriptor when the read is done, whatever its outcome.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A buffer that is wiped before its memory goes back.
class WipedBytes {
public:
    explicit WipedBytes(std::size_t size) : bytes_(size) {}
    ~WipedBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

}  // namespace

SecretFile readSecretFile(const char* path, char* buffer, std::size_t size) {
    SecretFile result;
    if (buffer == nullptr || size == 0) return result;
    buffer[0] = '\0';
    if (path == nullptr) return result;
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return result;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return result;
    result.othersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // Read without stdio, whose buffer would keep a copy: up to the first line end, or one byte
    // more than the longest password with "\r\n" (so that a longer line shows).
    WipedBytes raw(size + 2);
    std::size_t have = 0;
    while (have < raw.size() && std::memchr(raw.data(), '\n', have) == nullptr) {
        const ssize_t n = ::read(fd.get(), raw.data() + have, raw.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return result;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    const void* newline = std::memchr(raw.data(), '\n', have);
    std::size_t length = newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - raw.data())
                                            : have;
    if (newline == nullptr && have == raw.size()) {
        result.status = SecretStatus::kTooLong;
        return result;
    }
    if (length > 0 && raw.data()[length - 1] == '\r') --length;
    if (length > size - 1) {
        result.status = SecretStatus::kTooLong;
        return result;
    }
    std::memcpy(buffer, raw.data(), length);
    buffer[length] = '\0';
    result.status = SecretStatus::kOk;
    return result;
}

SecretStatus takeSecretFromEnvironment(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return SecretStatus::kAbsent;
    buffer[0] = '\0';
    // The value's own bytes, not a copy: they are what /proc/PID/environ shows.
    char* value = std::getenv(kPasswordVariable);
    if (value == nullptr) return SecretStatus::kAbsent;
    const std::size_t length = std::strlen(value);
    SecretStatus status = SecretStatus::kTooLong;
    if (length <= size - 1) {
        std::memcpy(buffer, value, length + 1);
        status = SecretStatus::kOk;
    }
    OPENSSL_cleanse(value, length);
    ::unsetenv(kPasswordVariable);
    return status;
}
