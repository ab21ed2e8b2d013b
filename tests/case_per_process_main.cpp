// case_per_process_main.cpp - the main of every test program: each case in a process of its own.
//
// The module's state is per process (its cells, log rings, handles and counters live as long as
// the program), and its cases assume a fresh load, as ctest gives them: it runs each case by
// name (--gtest_filter=<one name>). A program started by hand without a filter, or with a
// pattern, would run them all in one process, and a case would then see what the cases before
// it left. So such a run starts the program again for each selected case, with that case's name
// as the filter, and prints what each child printed, then one line per failed case and the
// count. A filter of one name, a listing (--gtest_list_tests, which ctest's discovery runs) and
// METRONOME_ONE_PROCESS=1 run in this process as GoogleTest's own main would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr char kOneProcess[] = "METRONOME_ONE_PROCESS";

// Whether name matches a GoogleTest pattern: '*' any run of characters, '?' any one.
bool matches(const char* pattern, const char* name) {
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '*') {
        return matches(pattern + 1, name) || (*name != '\0' && matches(pattern, name + 1));
    }
    return *name != '\0' && (*pattern == '?' || *pattern == *name) &&
           matches(pattern + 1, name + 1);
}

bool matches_any(const std::string& patterns, const std::string& name) {
    size_t from = 0;
    while (from <= patterns.size()) {
        size_t end = patterns.find(':', from);
        if (end == std::string::npos) {
            end = patterns.size();
        }
        if (matches(patterns.substr(from, end - from).c_str(), name.c_str())) {
            return true;
        }
        from = end + 1;
    }
    return false;
}

// GoogleTest's filter: positive patterns, then after a '-' negative ones.
bool selected(const std::string& filter, const std::string& name) {
    const size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    if (!matches_any(positive.empty() ? "*" : positive, name)) {
        return false;
    }
    return dash == std::string::npos || !matches_any(filter.substr(dash + 1), name);
}

// The program again with these arguments; its exit status, -1 when it could not be started.
int run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
#ifdef _WIN32
    // _spawnv joins the arguments into one command line: quote the ones it would split.
    std::vector<std::string> quoted;
    for (const std::string& a : args) {
        quoted.push_back(a.find_first_of(" \t") == std::string::npos ? a : "\"" + a + "\"");
    }
    for (std::string& a : quoted) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) {
        return -1;
    }
    return static_cast<int>(_spawnv(_P_WAIT, self, argv.data()));
#else
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

// Runs every selected case in a child of its own, with the arguments the program was given
// (its filter replaced by the case's name); the exit status of the whole run.
int run_each_in_its_own_process(const std::vector<std::string>& args) {
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool disabled_too = GTEST_FLAG_GET(also_run_disabled_tests);
    std::vector<std::string> passed_on;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].find("gtest_filter") == std::string::npos) {
            passed_on.push_back(args[i]);
        }
    }
    std::vector<std::string> names;
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *all.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
            if ((disabled_too || name.find("DISABLED_") == std::string::npos) &&
                selected(filter, name)) {
                names.push_back(name);
            }
        }
    }
#ifdef _WIN32
    _putenv_s(kOneProcess, "1");
#else
    setenv(kOneProcess, "1", 1);
#endif
    std::vector<std::string> failed;
    for (const std::string& name : names) {
        std::vector<std::string> child{args[0], "--gtest_filter=" + name};
        child.insert(child.end(), passed_on.begin(), passed_on.end());
        std::fflush(stdout);
        if (run_child(child) != 0) {
            failed.push_back(name);
        }
    }
    std::printf("\n[==========] %zu cases, each in a process of its own\n", names.size());
    for (const std::string& name : failed) {
        std::printf("[  FAILED  ] %s\n", name.c_str());
    }
    std::printf("%zu passed, %zu failed\n", names.size() - failed.size(), failed.size());
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    const char* one = std::getenv(kOneProcess);
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool one_name = filter.find_first_of("*?:-") == std::string::npos;
    if (GTEST_FLAG_GET(list_tests) || (one != nullptr && std::string(one) == "1") || one_name) {
        return RUN_ALL_TESTS();
    }
    return run_each_in_its_own_process(args);
}
