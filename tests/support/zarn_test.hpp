// Shared helpers for the library's tests.
#pragma once

#include <gtest/gtest.h>

#include "zarn/zarn.h"

// Fails with the status's name and text, so a failing call says what went wrong.
#define EXPECT_ZARN_OK(expr)                                                              \
    do {                                                                                  \
        zarn_status zarnTestStatus_ = (expr);                                             \
        EXPECT_EQ(zarnTestStatus_, ZARN_OK)                                               \
            << #expr << " -> " << zarnTestStatus_ << " " << zarnStatus_GetText(zarnTestStatus_); \
    } while (0)

#define ASSERT_ZARN_OK(expr)                                                              \
    do {                                                                                  \
        zarn_status zarnTestStatus_ = (expr);                                             \
        ASSERT_EQ(zarnTestStatus_, ZARN_OK)                                               \
            << #expr << " -> " << zarnTestStatus_ << " " << zarnStatus_GetText(zarnTestStatus_); \
    } while (0)
