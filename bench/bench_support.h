// bench_support.h - small helpers shared by the benchmark harnesses: the monotonic clock,
// order statistics of a sample, the scheduling class of the calling thread, and a minimal JSON
// writer for the figures that scripts/bench.sh turns into the report.
#ifndef METRONOME_BENCH_SUPPORT_H
#define METRONOME_BENCH_SUPPORT_H

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Order statistics of a sample (nearest rank), in the sample's unit.
struct Spread {
    size_t n = 0;
    double min = 0, p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
};

inline Spread spread(std::vector<int64_t> v) {
    Spread s;
    s.n = v.size();
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(v.size()));
        return static_cast<double>(v[std::min(i, v.size() - 1)]);
    };
    double sum = 0;
    for (int64_t x : v) {
        sum += static_cast<double>(x);
    }
    s.min = static_cast<double>(v.front());
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.p999 = rank(0.999);
    s.max = static_cast<double>(v.back());
    s.mean = sum / static_cast<double>(v.size());
    return s;
}

// Scheduling class of the calling thread: SCHED_FIFO at the given priority when the process may
// have it, else SCHED_OTHER. Threads it creates afterwards inherit it (glibc's default).
inline std::string use_policy(const std::string& wanted, int priority) {
    if (wanted == "fifo") {
        sched_param p{};
        p.sched_priority = priority;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) {
            return "fifo";
        }
    }
    sched_param p{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    return "other";
}

// The options of a harness given as pairs: --policy fifo|other and --priority P, which every
// harness takes, and the whole-number options of its own (--cycles N, say), each stored where
// its pointer says. Anything else is passed over.
inline void parse_options(int argc, char** argv, std::string& policy, int& priority,
                          std::initializer_list<std::pair<const char*, uint32_t*>> numbers) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--policy") {
            policy = argv[i + 1];
        } else if (a == "--priority") {
            priority = std::atoi(argv[i + 1]);
        }
        for (const auto& [name, value] : numbers) {
            if (a == name) {
                *value = static_cast<uint32_t>(std::atol(argv[i + 1]));
            }
        }
    }
}

inline const char* policy_name(int policy) {
    switch (policy) {
        case SCHED_FIFO:
            return "fifo";
        case SCHED_RR:
            return "rr";
        case SCHED_OTHER:
            return "other";
        default:
            return "unknown";
    }
}

// Writes one JSON object of figures: nested objects by name, numbers and strings as values.
class Json {
  public:
    explicit Json(FILE* f) : f_(f) { std::fputs("{", f_); }
    ~Json() { std::fputs("}\n", f_); }
    void open(const char* key) {
        sep();
        std::fprintf(f_, "\"%s\":{", key);
        first_ = true;
    }
    void close() {
        std::fputs("}", f_);
        first_ = false;
    }
    void num(const char* key, double v) {
        sep();
        std::fprintf(f_, "\"%s\":%.6g", key, v);
    }
    void str(const char* key, const std::string& v) {
        sep();
        std::fprintf(f_, "\"%s\":\"%s\"", key, v.c_str());
    }
    void spread(const char* key, const Spread& s) {
        open(key);
        num("n", static_cast<double>(s.n));
        num("min", s.min);
        num("p50", s.p50);
        num("p99", s.p99);
        num("p999", s.p999);
        num("max", s.max);
        num("mean", s.mean);
        close();
    }

  private:
    void sep() {
        if (!first_) {
            std::fputs(",", f_);
        }
        first_ = false;
    }
    FILE* f_;
    bool first_ = true;
};

}  // namespace bench

#endif  // METRONOME_BENCH_SUPPORT_H
