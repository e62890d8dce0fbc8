// zarnmonitor's TLS files: the command line records each file it names, and before any
// connection is tried they are all read and decoded once, so a missing, unreadable or
// undecodable file, or a key whose password is wrong, stops the tool with its own message.
// When a key needs a password that was not given and standard input is a terminal, the password
// is asked for without echo.
// Threads: the main thread during start-up. Locks: none.
#pragma once

#include <cstddef>

#include "zarn/status.h"

enum class TlsFileKind { kTrusted, kIdentity, kIssuer, kKey };

// Records file as given by option (kept as pointers: both live as long as argv).
void tlsFiles_Record(TlsFileKind kind, const char* file, const char* option);
// Forgets every recorded file (for tests).
void tlsFiles_Reset();

// The outcome of checking the recorded files with one key password.
struct TlsFilesCheck {
    zarn_status status = ZARN_OK;  // of the first file that failed
    const char* file = nullptr;    // that file and its option; null when all loaded
    const char* option = nullptr;
    bool passwordProblem = false;  // the file is encrypted: the password is missing or wrong
};

// Loads every recorded file with password (null or "": none); stops at the first failure.
TlsFilesCheck tlsFiles_Check(const char* password);

// The tool's start-up step: checks the files (when urls names a TLS server); asks for the key
// password into password (size bytes) when a file needs one, none was given and standard input
// is a terminal; prints the tool's error and exits -2 when a file still fails.
void tlsFiles_CheckOrExit(const char* urls, char* password, std::size_t size);
