// fuzz_check.h - the check every fuzz entry uses: on a failed condition it prints what was
// expected and what came, then aborts, so libFuzzer records the input as a crash and a
// regression test fails.
#ifndef METRONOME_FUZZ_CHECK_H
#define METRONOME_FUZZ_CHECK_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const char* fmt, ...) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n  ", file, line, what);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                                     \
    do {                                                          \
        if (!(cond)) {                                            \
            ::fuzz::fail(__FILE__, __LINE__, #cond, __VA_ARGS__); \
        }                                                         \
    } while (0)

}  // namespace fuzz

#endif  // METRONOME_FUZZ_CHECK_H
