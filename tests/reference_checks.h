// reference_checks.h - checks written independently of the module, shared by the test suites,
// the soak program and the fuzz targets; no test framework in here.
#ifndef METRONOME_REFERENCE_CHECKS_H
#define METRONOME_REFERENCE_CHECKS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "control_module.h"

namespace reference {

// CRC-32 (IEEE, reflected) computed bit by bit, independently of the module's table.
inline uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

using Bytes = std::vector<uint8_t>;

inline uint32_t crc32(const Bytes& data) {
    return crc32(data.data(), data.size());
}

inline void append_le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The bytes of a value as it lies in memory (a cell's value, a record).
template <class T>
Bytes bytes_of(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return Bytes(p, p + sizeof v);
}

// The little-endian word at p, as the retain file stores its sizes and CRC.
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A retain file with the given header fields, identity and values, closed by a correct CRC.
inline Bytes retain_file(uint32_t data_size, uint32_t hash_size, const Bytes& identity,
                         const Bytes& values) {
    Bytes f;
    append_le32(f, data_size);
    append_le32(f, hash_size);
    f.insert(f.end(), identity.begin(), identity.end());
    f.insert(f.end(), values.begin(), values.end());
    append_le32(f, crc32(f));
    return f;
}

// The same with the identity's own size as hash_size, as the module writes it.
inline Bytes retain_file(uint32_t data_size, const Bytes& identity, const Bytes& values) {
    return retain_file(data_size, static_cast<uint32_t>(identity.size()), identity, values);
}

// What is wrong with a retain file f that a program with this identity and value area size
// would restore from: it must be exactly 12 + identity + data_size bytes, carry data_size, the
// identity's size and its bytes in its header, and end in the CRC-32 of the bytes before it.
// Empty when the file is whole.
inline std::string retain_file_fault(const Bytes& f, const Bytes& identity, uint32_t data_size) {
    const size_t n = identity.size();
    if (f.size() != 12 + n + data_size) {
        return "file of " + std::to_string(f.size()) + " bytes, expected " +
               std::to_string(12 + n + data_size);
    }
    if (le32(f.data()) != data_size || le32(f.data() + 4) != n) {
        return "header sizes " + std::to_string(le32(f.data())) + ", " +
               std::to_string(le32(f.data() + 4));
    }
    if (!std::equal(identity.begin(), identity.end(), f.begin() + 8)) {
        return "identity bytes differ";
    }
    if (crc32(f.data(), f.size() - 4) != le32(f.data() + f.size() - 4)) {
        return "CRC-32 does not match";
    }
    return "";
}

// A whole file, as bytes or as a string of them (empty when it cannot be read), and a file
// written whole.
inline Bytes read_file(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& name, std::string_view text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The messages of a log level from number `from` to the newest, each as the bytes it was stored
// with (the runtime's own messages end in their NUL; a message no longer held is empty).
inline std::vector<std::string> log_messages(uint8_t level, uint32_t from = 0) {
    std::vector<std::string> out;
    std::vector<char> text(LOG_MAX_MESSAGE);
    for (uint32_t id = from; id < GetLogCount(level); ++id) {
        uint32_t tick = 0, sec = 0, nsec = 0;
        const uint32_t n = GetLogMessage(level, id, text.data(), static_cast<uint32_t>(text.size()),
                                         &tick, &sec, &nsec);
        out.emplace_back(text.data(), std::min<size_t>(n, text.size()));
    }
    return out;
}

// The newest level-1 message, when one was logged since the count was `before`; else "".
inline std::string warning_since(uint32_t before) {
    uint32_t count = GetLogCount(1);
    if (count == before) {
        return "";
    }
    char text[64] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    uint32_t n = GetLogMessage(1, count - 1, text, sizeof text, &tick, &sec, &nsec);
    return std::string(text, n < sizeof text ? n : sizeof text);
}

}  // namespace reference

#endif
