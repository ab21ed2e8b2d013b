// reference_checks.h - checks written independently of the module, shared by the test suites,
// the soak program and the fuzz targets; no test framework in here.
#ifndef METRONOME_REFERENCE_CHECKS_H
#define METRONOME_REFERENCE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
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

inline Bytes read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const char* name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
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
