// The bounds of the tests' waits, scaled by one factor for slow machines.
//
// Every wait of a test that ends when something happens (a reply, a frame, a listener call, a
// thread's end, a child's output) is bounded, and every such bound goes through scaled(). The
// factor is the environment variable ZARN_TEST_TIMEOUT_SCALE, a decimal number read once per
// process: "3" or "2.5" make every bound that many times longer (sanitizer builds, a loaded
// machine). Absent, unreadable or below 1 it counts as 1, so the factor only ever lengthens a
// bound. A passing test never waits for its bound, so a large factor costs nothing while tests
// pass.
//
// The same factor scales the ctest time-out of every test (tests/CMakeLists.txt, read when the
// build is configured) and the deadlines of tests/tool/password_pty.py.
//
// Not scaled: durations that are the behaviour under test, such as a time-out handed to the
// library or the simulator, or a short window in which nothing may arrive.
//
// Any thread.
#pragma once

#include <chrono>

namespace zarntest {

inline constexpr const char* kTimeoutScaleVariable = "ZARN_TEST_TIMEOUT_SCALE";

// The factor, at least 1.
double timeoutScale();

// `base` times the factor, rounded up to the next millisecond.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// The usual bound of one wait for something that should happen promptly: 10 s, scaled.
std::chrono::milliseconds waitBound();

// The factor a text gives: digits with at most one decimal point ("3", "2.5"), read without the
// locale; anything else, and values below 1, give 1. The build and tests/tool/password_pty.py
// read the text by the same rule.
double parseTimeoutScale(const char* text);

}  // namespace zarntest
