// Passwords kept off the command line, where every user of the machine can read them: the first
// line of a file (-password_file, -ssl_password_file) or, for the user's password, the
// environment variable ZARNMONITOR_PASSWORD. Every copy made on the way is wiped.
// Threads: the main thread during start-up. Locks: none.
#pragma once

#include <cstddef>

inline constexpr const char* kPasswordVariable = "ZARNMONITOR_PASSWORD";

enum class SecretStatus {
    kOk,
    kUnreadable,  // the file cannot be opened or read
    kTooLong,     // the password does not fit the buffer
    kAbsent,      // the environment variable is not set
};

struct SecretFile {
    SecretStatus status = SecretStatus::kUnreadable;
    bool othersMayRead = false;  // the file's mode lets its group or all users read it
};

// Reads the first line of path, without its line end ("\n" or "\r\n"), into buffer (size bytes,
// at most size - 1 of them text, then a terminator). On any failure buffer holds "".
SecretFile readSecretFile(const char* path, char* buffer, std::size_t size);

// Moves the value of ZARNMONITOR_PASSWORD into buffer (size bytes) and wipes it from the
// process's environment, where it would stay readable in /proc/PID/environ. kAbsent when unset;
// an empty value is kOk with "" (log in without a password).
SecretStatus takeSecretFromEnvironment(char* buffer, std::size_t size);
