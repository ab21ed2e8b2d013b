// translator_bench.cpp - the translator's figures: how long a generated 5,000-line program takes
// to translate, and the cycle of a translated program beside its hand-written twin.
//
//   bench_translator <hand-written counter module> <translated counter module>
//
// Translation: a program of 5,000 lines (function blocks with IF, CASE, FOR and arithmetic, a
// program that calls them all, a configuration) is generated in memory and translated in the
// process, three times; the figure is the whole translation, lexer to generated files.
// Cycle: each module is loaded with dlopen and run at its 1 ms tick for 5 s, five runs each,
// alternating (the machine's load moves both alike); the figure is the cycle monitor's mean and
// largest execution time of a cycle (GetCycleStats), which holds the program and the runtime's own
// work alike. Prints one line per figure with its runs, median and spread; asserts nothing.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control_module.h"
#include "translate.h"

namespace {

std::string generated_program(int lines_wanted, int& lines) {
    std::string s;
    lines = 0;
    auto add = [&](const std::string& line) {
        s += line;
        s += '\n';
        ++lines;
    };
    int blocks = 0;
    while (lines < lines_wanted - 40) {
        const std::string n = std::to_string(blocks++);
        add("FUNCTION_BLOCK WORKER" + n);
        add("VAR_INPUT IN1 : INT; IN2 : INT; GO : BOOL; END_VAR");
        add("VAR_OUTPUT OUT1 : DINT; STATE : INT; DONE : BOOL; END_VAR");
        add("VAR K : INT; ACC : DINT; T : TON; E : R_TRIG; TABLE : ARRAY [0..7] OF INT; END_VAR");
        add("E(CLK := GO);");
        add("IF E.Q THEN");
        add("    STATE := STATE + 1;");
        add("ELSIF IN1 > IN2 THEN");
        add("    STATE := IN1 - IN2;");
        add("ELSE");
        add("    STATE := 0;");
        add("END_IF;");
        add("CASE STATE OF");
        add("    0: ACC := 0;");
        add("    1, 2: ACC := ACC + INT_TO_DINT(IN1) * 3;");
        add("    3..10: ACC := ACC - INT_TO_DINT(IN2);");
        add("ELSE");
        add("    ACC := ACC / 2;");
        add("END_CASE;");
        add("FOR K := 0 TO 7 DO");
        add("    TABLE[K] := K * IN1 + IN2 MOD 5;");
        add("END_FOR;");
        add("T(IN := GO AND NOT DONE, PT := T#250ms);");
        add("DONE := T.Q OR (ACC > 1000 AND STATE <> 0);");
        add("OUT1 := ACC + INT_TO_DINT(TABLE[3]) + INT_TO_DINT(LIMIT(0, IN1, 100));");
        add("END_FUNCTION_BLOCK");
        add("");
    }
    add("PROGRAM MAIN");
    add("VAR");
    for (int b = 0; b < blocks; ++b) {
        add("    W" + std::to_string(b) + " : WORKER" + std::to_string(b) + ";");
    }
    add("    A : INT; B : INT := 3; G : BOOL; SUM : DINT;");
    add("END_VAR");
    add("A := A + 1;");
    add("G := NOT G;");
    for (int b = 0; b < blocks && lines < lines_wanted - 8; ++b) {
        const std::string n = std::to_string(b);
        add("W" + n + "(IN1 := A, IN2 := B, GO := G);");
        add("SUM := SUM + W" + n + ".OUT1;");
    }
    add("END_PROGRAM");
    add("CONFIGURATION BENCH RESOURCE RES0 ON PLC");
    add("    TASK MAIN_TASK(INTERVAL := T#10ms, PRIORITY := 0);");
    add("    PROGRAM INSTANCE0 WITH MAIN_TASK : MAIN;");
    add("END_RESOURCE END_CONFIGURATION");
    return s;
}

void print_runs(const char* what, std::vector<double> runs, const char* unit) {
    std::sort(runs.begin(), runs.end());
    std::printf("%s: median %.2f %s, runs", what, runs[runs.size() / 2], unit);
    for (double r : runs) {
        std::printf(" %.2f", r);
    }
    std::printf(" (spread %.2f %s)\n", runs.back() - runs.front(), unit);
}

struct Module {
    void* handle = nullptr;
    int (*start)(int, char**) = nullptr;
    void (*stop)(void) = nullptr;
    int (*stats)(CycleStats*) = nullptr;
};

bool load(const char* path, Module& m) {
    m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        std::fprintf(stderr, "bench_translator: %s\n", dlerror());
        return false;
    }
    m.start = reinterpret_cast<int (*)(int, char**)>(dlsym(m.handle, "startPLC"));
    m.stop = reinterpret_cast<void (*)(void)>(dlsym(m.handle, "stopPLC"));
    m.stats = reinterpret_cast<int (*)(CycleStats*)>(dlsym(m.handle, "GetCycleStats"));
    return m.start && m.stop && m.stats;
}

// One run of 5 s: the mean and largest execution time of a cycle, in microseconds.
bool run(Module& m, double& mean_us, double& max_us) {
    if (m.start(0, nullptr) != 0) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    CycleStats s{};
    m.stats(&s);
    m.stop();
    mean_us = static_cast<double>(s.exec_mean_ns) / 1000.0;
    max_us = static_cast<double>(s.exec_max_ns) / 1000.0;
    return s.measured > 0;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 0;
    const std::string program = generated_program(5000, lines);
    std::vector<double> ms;
    size_t generated = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        st::Translation t = st::translate({{"bench.st", program}});
        const auto t1 = std::chrono::steady_clock::now();
        if (!t.ok()) {
            std::fprintf(stderr, "%s", t.diags.format_all().c_str());
            return 1;
        }
        generated = 0;
        for (const auto& [name, text] : t.files) {
            generated += text.size();
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::printf("translation of a %d-line program (%zu bytes of C++ out)\n", lines, generated);
    print_runs("  time", ms, "ms");
    if (argc < 3) {
        return 0;
    }
    // Each module in a directory of its own: the retain files land there.
    char dir[] = "/tmp/bench_translator_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        return 1;
    }
    Module written, translated;
    if (!load(argv[1], written) || !load(argv[2], translated)) {
        return 1;
    }
    std::vector<double> wm, wx, tm, tx;
    for (int i = 0; i < 5; ++i) {
        double mean = 0, max = 0;
        if (!run(written, mean, max)) {
            return 1;
        }
        wm.push_back(mean);
        wx.push_back(max);
        if (!run(translated, mean, max)) {
            return 1;
        }
        tm.push_back(mean);
        tx.push_back(max);
    }
    std::printf("counter cycle, execution time per cycle at 1 ms for 5 s\n");
    print_runs("  hand-written mean", wm, "us");
    print_runs("  translated mean  ", tm, "us");
    print_runs("  hand-written max ", wx, "us");
    print_runs("  translated max   ", tx, "us");
    std::sort(wm.begin(), wm.end());
    std::sort(tm.begin(), tm.end());
    std::printf("  translated / hand-written (medians of the means): %.3f\n",
                tm[tm.size() / 2] / wm[wm.size() / 2]);
    return 0;
}
