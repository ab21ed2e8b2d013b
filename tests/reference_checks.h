// reference_checks.h - checks written independently of the module, shared by the test suites,
// the soak program and the fuzz targets; no test framework in here.
#ifndef METRONOME_REFERENCE_CHECKS_H
#define METRONOME_REFERENCE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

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
