// stdio_streams.h - the file stream operations that every platform takes from the C library as
// they are; only opening, closing and renaming differ between the platforms.
#ifndef METRONOME_PLATFORM_STDIO_STREAMS_H
#define METRONOME_PLATFORM_STDIO_STREAMS_H

#include <cstddef>
#include <cstdio>

namespace platform::stdio_streams {

inline size_t write(const void* d, size_t n, FILE* f) {
    return std::fwrite(d, 1, n, f);
}
inline size_t read(void* d, size_t n, FILE* f) {
    return std::fread(d, 1, n, f);
}
inline int getc(FILE* f) {
    return std::fgetc(f);
}
inline int error(FILE* f) {
    return std::ferror(f);
}
inline int seek(FILE* f, long off, int whence) {
    return std::fseek(f, off, whence);
}
inline int flush(FILE* f) {
    return std::fflush(f);
}

}  // namespace platform::stdio_streams

#endif  // METRONOME_PLATFORM_STDIO_STREAMS_H
