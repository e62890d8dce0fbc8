// The translation unit that builds the tests' precompiled header (tests/CMakeLists.txt); it is
// linked into a program of its own that is never run.
