// python_test_support.h - STRING helpers and a tiny evaluator for the Python bridge suites.
//
// Only the public header is needed, so black-box suites can use these as well.
#ifndef METRONOME_PYTHON_TEST_SUPPORT_H
#define METRONOME_PYTHON_TEST_SUPPORT_H

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "control_module.h"

namespace python_test {

// An IEC STRING holding text (cut to 126 characters), the rest of its bytes zero.
inline IEC_STRING iec_string(std::string_view text) {
    IEC_STRING s{};
    size_t n = text.size() < IEC_STRING_CAPACITY ? text.size() : IEC_STRING_CAPACITY;
    s.len = static_cast<int8_t>(n);
    std::memcpy(s.body, text.data(), n);
    return s;
}

// The characters of an IEC STRING as its length byte gives them.
inline std::string text_of(const IEC_STRING& s) {
    int n = s.len < 0 ? 0 : (s.len > IEC_STRING_CAPACITY ? IEC_STRING_CAPACITY : s.len);
    return std::string(s.body, static_cast<size_t>(n));
}

inline std::string text_of(const STRING_CELL& c) {
    return text_of(c.value);
}

// The host's evaluation in these suites: the text in capitals followed by "#n", n counting the
// answers given to that block, so each reply shows which request it answers.
inline std::string evaluate(std::string_view text, int answer_number) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out + "#" + std::to_string(answer_number);
}

// A text of n characters that shows where it was cut: "0123456789" repeated.
inline std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>('0' + i % 10));
    }
    return s;
}

}  // namespace python_test

#endif  // METRONOME_PYTHON_TEST_SUPPORT_H
