// fuzz_regression_test.cpp - inputs that once failed a fuzz target, each run through the target's
// own entry, which checks the module against the target's model and aborts with a message on the
// first difference. Each case runs in a child process, so an abort fails the case and shows the
// message. The inputs are kept in the targets' seed corpora (fuzz/corpus/<target>/), so the
// fuzzer starts from them as well.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_entries.h"

namespace {

struct Case {
    const char* target;  // corpus directory
    const char* input;   // file name in it
    int (*entry)(const uint8_t*, size_t);
    const char* fault;  // what the module did wrong with it
};

const Case kCases[] = {
    {"retain", "read-error-restoring", retain_fuzz_one,
     "a read error while the values were read, after the main file had passed its checks, left "
     "the retained rows part file and part initial values, and logged no warning"},
    {"debug", "host-row-helpers", debug_fuzz_one,
     "passes of DebugIterator that the host ran itself over a fully traced table wrote past "
     "debug_buffer, and a Retain or Remind call of the host's reached outside the value area"},
#ifdef METRONOME_FUZZ_SERVERS
    {"web", "empty-content-length", web_fuzz_one,
     "the web view's intake took a POST whose Content-Length had no value for one without a "
     "body, while the library, which keeps no header without a value, read its body up to the "
     "client's close: a connection thread waited for the client"},
    {"web", "leading-space-method", web_fuzz_one,
     "the intake read the method of \" POST ...\" as empty, so it asked no Content-Length, while "
     "the library, which skips spaces between the request line's pieces, read a POST without "
     "one to the client's close"},
#endif
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "fuzz/corpus/" << c.target << "/" << c.input;
}

std::vector<uint8_t> read_input(const Case& c) {
    std::ifstream in(std::string(METRONOME_FUZZ_CORPUS) + "/" + c.target + "/" + c.input,
                     std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FuzzRegression : public ::testing::TestWithParam<Case> {};

TEST_P(FuzzRegression, InputPassesTheTargetsChecks) {
    const Case& c = GetParam();
    const std::vector<uint8_t> input = read_input(c);
    ASSERT_FALSE(input.empty()) << "missing input fuzz/corpus/" << c.target << "/" << c.input;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            c.entry(input.data(), input.size());
            std::exit(0);  // runs the removal of the scratch directory
        },
        ::testing::ExitedWithCode(0), "")
        << "fuzz/corpus/" << c.target << "/" << c.input << " failed again: once " << c.fault;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::string(info.param.target) + "_" + info.param.input;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, ::testing::ValuesIn(kCases), case_name);

}  // namespace
