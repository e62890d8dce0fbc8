// Shared helpers for the library's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zarn/zarn.h"

// Weak, so that tests of the platform layer (linked without the error context) can use the macros.
#pragma weak zarnErrorContext_GetLastErrorString
#pragma weak zarnErrorContext_GetLastErrorStackTrace

// The calling thread's error text and chain, for failure messages ("" when the thread has none).
inline std::string zarnTestErrorReport() {
    if (&zarnErrorContext_GetLastErrorString == nullptr || &zarnErrorContext_GetLastErrorStackTrace == nullptr) {
        return {};
    }
    const char* text = nullptr;
    const char* chain = nullptr;
    std::string out;
    if (zarnErrorContext_GetLastErrorString(0, &text) == ZARN_OK && text != nullptr && text[0] != '\0') {
        out += "\n  error: ";
        out += text;
    }
    if (zarnErrorContext_GetLastErrorStackTrace(0, &chain) == ZARN_OK && chain != nullptr && chain[0] != '\0') {
        out += "\n  chain:\n";
        out += chain;
    }
    return out;
}

// Fails with the status's name and text and the thread's error text and chain, so a failing call
// says what went wrong.
#define EXPECT_ZARN_OK(expr)                                                                        \
    do {                                                                                            \
        zarn_status zarnTestStatus_ = (expr);                                                       \
        EXPECT_EQ(zarnTestStatus_, ZARN_OK) << #expr << " -> " << zarnTestStatus_ << " "            \
                                            << zarnStatus_GetText(zarnTestStatus_)                  \
                                            << zarnTestErrorReport();                               \
    } while (0)

#define ASSERT_ZARN_OK(expr)                                                                        \
    do {                                                                                            \
        zarn_status zarnTestStatus_ = (expr);                                                       \
        ASSERT_EQ(zarnTestStatus_, ZARN_OK) << #expr << " -> " << zarnTestStatus_ << " "            \
                                            << zarnStatus_GetText(zarnTestStatus_)                  \
                                            << zarnTestErrorReport();                               \
    } while (0)
