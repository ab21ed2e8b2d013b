// soak_main.cpp - the counter module under load from every side for a set time.
//
//   metronome_soak [seconds] [--restart-every S] [--keep]
//
// The counter application runs at 1 ms cycles. Beside it, as a host would: a debug thread that
// collects every snapshot it is given (COUNT, TEXT, CHECK, PY_REPLY, PY_ANSWERS traced), a Python
// thread that answers every evaluation request of the program's PYTHON_POLL, writer threads that
// log at all four levels (now and then a message that is too long), a reader that follows the
// four levels, and a control thread that stops and starts the module every few seconds. It checks
// as it goes and prints a summary; any violation makes the exit code 1.
//
// What is checked:
// - cycles: __tick advances in every one-second sample;
// - snapshots: keep coming; each one parses exactly, its TEXT and CHECK are the ones its COUNT
//   gives, and COUNT equals the low 16 bits of the snapshot's tick. The program adds one to COUNT
//   per cycle and COUNT is retained, so that equality holds over the whole soak only if every
//   restart restored the final save of the run before, and no cycle was lost or run twice;
// - Python: requests keep being answered, each command is "count=<n>" with n rising, and the
//   replies that reach the program are the host's answers;
// - log: the count of each level is at least what the writers had stored and at most what they
//   had begun when it was read (an oversize message adds exactly one to level 0), and exactly
//   that when they have ended; the module's own warning comes once, at the first start;
// - retain files: the backup decodes (sizes, identity, CRC-32, consistent values) while the
//   module runs, and at each stop both files do, the main one holding the final COUNT;
// - memory: resident size from /proc/self/statm each second stays within a few MiB of what it
//   was after the warm-up.
#include "counter_program.h"
#include "reference_checks.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRowCount = 0, kRowText = 1, kRowCheck = 2, kRowPyReply = 6, kRowAnswers = 7;
constexpr uint32_t kValueArea = 2 + 127 + 4;  // retained COUNT, TEXT, CHECK
constexpr int kWriters = 3;
constexpr uint64_t kRssGrowthLimit = 8u << 20;
// A sanitizer's shadow memory and histories grow with the run: its resident size is reported,
// not judged.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeRss = false;
#else
constexpr bool kJudgeRss = true;
#endif

char kPlcId[] = "50AC0001";
const Bytes kIdentity = {0x50, 0xAC, 0x00, 0x01};

struct Options {
    double seconds = 600;
    double restart_every = 10;
    bool keep = false;
};

// ---- Violations ------------------------------------------------------------------------------

std::mutex g_violation_mu;
std::vector<std::string> g_violation_text;  // the first few, for the report
std::atomic<uint64_t> g_violations{0};

void violation(const std::string& what) {
    const uint64_t n = g_violations.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(g_violation_mu);
    if (g_violation_text.size() < 20) {
        g_violation_text.push_back(what);
        std::fprintf(stderr, "soak: violation: %s\n", what.c_str());
    } else if (n == 21) {
        std::fprintf(stderr, "soak: more violations; only the count is kept from now on\n");
    }
}

// ---- Run state shared with the host threads ----------------------------------------------------

std::atomic<bool> g_quit{false};
std::atomic<bool> g_stopping{false};  // set by the control thread around every stopPLC

// Host threads that the stop has released wait here for the next start.
std::mutex g_run_mu;
std::condition_variable g_run_cv;
int g_generation = 0;  // starts so far
int g_debug_parked = -1;
int g_python_parked = -1;

// Called by a host thread whose module call reported the stop: records that it holds nothing of
// run `gen` any more, waits for the next start, and returns its generation (-1: quit).
int park(int* parked, int gen) {
    std::unique_lock<std::mutex> lock(g_run_mu);
    *parked = gen;
    g_run_cv.notify_all();
    g_run_cv.wait(lock, [&] { return g_generation > gen || g_quit.load(); });
    return g_quit.load() ? -1 : g_generation;
}

int wait_first_start() {
    std::unique_lock<std::mutex> lock(g_run_mu);
    g_run_cv.wait(lock, [&] { return g_generation > 0 || g_quit.load(); });
    return g_quit.load() ? -1 : g_generation;
}

// ---- Debug thread ------------------------------------------------------------------------------

std::atomic<uint64_t> g_snapshots{0};

struct SnapshotValues {
    IEC_UINT count = 0;
    IEC_STRING text{};
    IEC_DINT check = 0;
    std::string reply;
    IEC_UINT answers = 0;
};

// Splits a snapshot of the traced rows (in row order: COUNT, TEXT, CHECK, PY_REPLY, PY_ANSWERS);
// false unless the bytes are exactly that.
bool parse_snapshot(const uint8_t* p, uint32_t size, SnapshotValues* v) {
    uint32_t pos = 0;
    auto take = [&](void* out, uint32_t n) {
        if (size - pos < n) {
            return false;
        }
        std::memcpy(out, p + pos, n);
        pos += n;
        return true;
    };
    auto take_string = [&](IEC_STRING* s) {
        if (pos >= size || p[pos] > IEC_STRING_CAPACITY) {
            return false;
        }
        std::memset(s, 0, sizeof *s);
        return take(s, p[pos] + 1u);
    };
    IEC_STRING reply{};
    if (!take(&v->count, 2) || !take_string(&v->text) || !take(&v->check, 4) ||
        !take_string(&reply) || !take(&v->answers, 2)) {
        return false;
    }
    v->reply.assign(reply.body, static_cast<size_t>(reply.len));
    return pos == size;
}

bool is_count_text(const std::string& s, const char* prefix, uint32_t* n) {
    const size_t k = std::strlen(prefix);
    if (s.size() <= k || s.size() > k + 5 || s.compare(0, k, prefix) != 0) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = k; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    *n = v;
    return v <= 65535;
}

void debug_thread() {
    int gen = wait_first_start();
    uint32_t last_tick = 0;
    bool have_tick = false;
    IEC_UINT last_answers = 0;
    while (gen >= 0) {
        uint32_t tick = 0, size = 0;
        void* buffer = nullptr;
        const int r = GetDebugData(&tick, &size, &buffer);
        if (r != 0 || size == 0) {
            if (!g_stopping.load()) {
                violation("GetDebugData gave " + std::string(r != 0 ? "a failed wait" : "size 0") +
                          " while the module ran");
            }
            gen = park(&g_debug_parked, gen);
            last_answers = 0;  // PY_ANSWERS is not retained: each run counts from 0
            continue;
        }
        SnapshotValues v;
        if (!parse_snapshot(static_cast<const uint8_t*>(buffer), size, &v)) {
            violation("snapshot of " + std::to_string(size) + " bytes at tick " +
                      std::to_string(tick) + " does not parse");
        } else {
            if (!counter_consistent(v.count, v.text, v.check)) {
                violation("snapshot at tick " + std::to_string(tick) +
                          ": TEXT/CHECK do not match " + "COUNT " + std::to_string(v.count));
            }
            if (v.count != static_cast<IEC_UINT>(tick)) {
                violation("snapshot at tick " + std::to_string(tick) + " holds COUNT " +
                          std::to_string(v.count) + ": a cycle or a restore went wrong");
            }
            uint32_t n = 0;
            if (!v.reply.empty() && !is_count_text(v.reply, "re:count=", &n)) {
                violation("PY_REPLY '" + v.reply + "' is no answer of the host");
            }
            if (v.answers < last_answers) {
                violation("PY_ANSWERS went back from " + std::to_string(last_answers) + " to " +
                          std::to_string(v.answers));
            }
            last_answers = v.answers;
        }
        if (have_tick && tick <= last_tick) {
            violation("snapshot tick " + std::to_string(tick) + " after " +
                      std::to_string(last_tick));
        }
        last_tick = tick;
        have_tick = true;
        g_snapshots.fetch_add(1);
        FreeDebugData();
    }
}

void trace_rows() {
    suspendDebug(0);
    ResetDebugVariables();
    for (uint32_t row : {kRowCount, kRowText, kRowCheck, kRowPyReply, kRowAnswers}) {
        RegisterDebugVariable(row, nullptr);
    }
    resumeDebug();
}

// ---- Python thread -----------------------------------------------------------------------------

std::atomic<uint64_t> g_python_answers{0};

void python_thread() {
    int gen = wait_first_start();
    std::string result;
    bool have_result = false;
    bool have_n = false;
    uint32_t last_n = 0;
    while (gen >= 0) {
        void* id = nullptr;
        const char* cmd = PythonIterator(have_result ? result.c_str() : nullptr, &id);
        if (cmd == nullptr) {
            if (!g_stopping.load()) {
                violation("PythonIterator returned null while the module ran");
            }
            gen = park(&g_python_parked, gen);
            have_result = false;
            have_n = false;
            continue;
        }
        const std::string text(cmd);
        uint32_t n = 0;
        if (!is_count_text(text, "count=", &n)) {
            violation("Python request '" + text + "' is not the program's command");
        } else {
            const uint32_t step = (n - last_n) & 0xFFFFu;
            if (have_n && (step == 0 || step > 30000)) {
                violation("Python request count=" + std::to_string(n) +
                          " after count=" + std::to_string(last_n));
            }
            last_n = n;
            have_n = true;
        }
        result = "re:" + text;
        have_result = true;
        g_python_answers.fetch_add(1);
    }
}

// ---- Log writers and reader --------------------------------------------------------------------

std::atomic<uint64_t> g_log_started[LOG_LEVELS];
std::atomic<uint64_t> g_log_done[LOG_LEVELS];
uint32_t g_log_base[LOG_LEVELS];  // counts before the writers began
std::atomic<uint64_t> g_oversize{0};
std::atomic<uint64_t> g_read_back{0}, g_lost_to_ring{0}, g_damaged{0};
// The cycle monitor's own overrun warnings (level 1) that the reader came to, and the reader's
// place in each level: a loaded machine makes 1 ms cycles miss periods now and then.
std::atomic<uint64_t> g_overrun_messages{0};
std::atomic<uint32_t> g_read_upto[LOG_LEVELS];

// "Cycle overrun: <n> period(s) missed before tick <tick>", as the cycle monitor logs it.
bool is_overrun_message(uint8_t level, const char* m, uint32_t n) {
    unsigned long long missed = 0;
    unsigned tick = 0;
    int used = 0;
    const std::string text(m, n);
    return level == 1 && n > 0 && m[n - 1] == '\0' &&
           (std::sscanf(text.c_str(), "Cycle overrun: %llu periods missed before tick %u%n",
                        &missed, &tick, &used) == 2 ||
            std::sscanf(text.c_str(), "Cycle overrun: %llu period missed before tick %u%n", &missed,
                        &tick, &used) == 2) &&
           static_cast<uint32_t>(used) + 1 == n && missed > 0;
}

// A message that describes itself: "L<level>T<writer>S<seq>N<length>:" and then filler letters
// that follow from seq, cut or padded to the length.
std::string make_message(uint8_t level, int writer, uint32_t seq, uint32_t length) {
    std::string head = 'L' + std::to_string(level) + "T" + std::to_string(writer) + "S" +
                       std::to_string(seq) + "N" + std::to_string(length) + ":";
    std::string m(length, '\0');
    for (uint32_t i = 0; i < length; ++i) {
        m[i] = i < head.size() ? head[i] : static_cast<char>('a' + (seq + i) % 26);
    }
    return m;
}

// True when a message read back is one a writer made at this level (or the module's own).
bool message_is_whole(uint8_t level, const char* m, uint32_t n) {
    static const char kTooBig[] = "Logging error : message too big";
    static const char kInvalid[] = "RETAIN memory invalid - defaults used";
    if ((level == 0 && n == sizeof kTooBig && std::memcmp(m, kTooBig, n) == 0) ||
        (level == 1 && n == sizeof kInvalid && std::memcmp(m, kInvalid, n) == 0) ||
        is_overrun_message(level, m, n)) {
        return true;
    }
    unsigned l = 0, w = 0, seq = 0, length = 0;
    int used = 0;
    const std::string text(m, n);
    if (std::sscanf(text.c_str(), "L%uT%uS%uN%u:%n", &l, &w, &seq, &length, &used) == 4 &&
        used > 0) {
        return l == level && length == n &&
               text == make_message(level, static_cast<int>(w), seq, n);
    }
    // Shorter than its own header: the header's first characters.
    return n == 0 || (m[0] == 'L' && (n < 2 || m[1] == static_cast<char>('0' + level)));
}

void writer_thread(int writer) {
    uint32_t seq = 0;
    uint32_t rng = 0x9E3779B9u * static_cast<uint32_t>(writer + 1);
    std::string oversize(LOG_MAX_MESSAGE + 1, 'x');
    while (!g_quit.load()) {
        rng = rng * 1664525u + 1013904223u;
        const uint8_t level = static_cast<uint8_t>((seq + static_cast<uint32_t>(writer)) % 4);
        if (writer == 0 && seq % 997 == 996) {
            g_log_started[0].fetch_add(1);  // refused, and level 0 receives the overflow notice
            if (LogMessage(2, oversize.data(), LOG_MAX_MESSAGE + 1) != 0) {
                violation("a message of 16364 bytes was stored");
            }
            g_log_done[0].fetch_add(1);
            g_oversize.fetch_add(1);
        }
        const uint32_t length = (rng >> 8) % 300;
        const std::string m = make_message(level, writer, seq, length);
        g_log_started[level].fetch_add(1);
        if (LogMessage(level, m.data(), length) != 1) {
            violation("LogMessage refused a message of " + std::to_string(length) + " bytes");
        }
        g_log_done[level].fetch_add(1);
        ++seq;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Any 51 consecutive records of a level fit its ring (a writer's record is at most 299 + 20
// bytes), so a record with fewer newer ones than this must still be there. The writers together
// add about 700 records a second to each level, 40 in some 60 ms; a record reserved that long
// ago has been written, unless its writer stalled between its reservation and its copy.
constexpr uint32_t kSurelyHeld = 40;
constexpr auto kWriteTime = std::chrono::milliseconds(30);

// Reads one record; 1 read back whole, 0 not delivered, -1 delivered damaged.
int read_record(uint8_t level, uint32_t id, std::vector<char>& buf) {
    // The out-pointers are written only when the record is delivered, so they tell an empty
    // message from one that is not there.
    uint32_t tick = UINT32_MAX, sec = UINT32_MAX, nsec = UINT32_MAX;
    const uint32_t n =
        GetLogMessage(level, id, buf.data(), static_cast<uint32_t>(buf.size()), &tick, &sec, &nsec);
    if (n == 0 && tick == UINT32_MAX && sec == UINT32_MAX && nsec == UINT32_MAX) {
        return 0;
    }
    if (n <= buf.size() && is_overrun_message(level, buf.data(), n)) {
        g_overrun_messages.fetch_add(1);
        return 1;
    }
    return n <= buf.size() && message_is_whole(level, buf.data(), n) ? 1 : -1;
}

// Follows the four levels as a host's log view would. A record not delivered is retried: it may
// be reserved and not yet written. It counts as overwritten once enough newer records came; one
// that stays missing, or comes back damaged, while the ring surely holds it is a violation.
void reader_thread() {
    struct Pending {
        uint32_t id;
        Clock::time_point since;
    };
    uint32_t next[LOG_LEVELS];
    std::vector<Pending> pending[LOG_LEVELS];
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        next[l] = g_log_base[l];
    }
    std::vector<char> buf(LOG_MAX_MESSAGE);
    auto settle = [&](uint8_t l, uint32_t id, int got) {
        const uint32_t newer = GetLogCount(l) - id - 1;
        if (got == 1) {
            g_read_back.fetch_add(1);
        } else if (newer >= kSurelyHeld) {
            (got == 0 ? g_lost_to_ring : g_damaged).fetch_add(1);
        } else if (got == -1) {
            violation("message " + std::to_string(id) + " of level " + std::to_string(l) +
                      " came back damaged with only " + std::to_string(newer) + " newer ones");
        } else {
            return false;
        }
        return true;
    };
    while (!g_quit.load()) {
        for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
            std::vector<Pending> still;
            for (const Pending& p : pending[l]) {
                if (settle(l, p.id, read_record(l, p.id, buf))) {
                    continue;
                }
                if (Clock::now() - p.since > kWriteTime) {
                    violation("message " + std::to_string(p.id) + " of level " + std::to_string(l) +
                              " was counted but never became readable");
                    continue;
                }
                still.push_back(p);
            }
            pending[l].swap(still);
            const uint32_t count = GetLogCount(l);
            for (; next[l] != count && !g_quit.load(); ++next[l]) {
                if (!settle(l, next[l], read_record(l, next[l], buf))) {
                    pending[l].push_back(Pending{next[l], Clock::now()});
                }
            }
            g_read_upto[l].store(next[l]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Every level's count lies between what was stored and what was begun when it was read, beside
// the cycle monitor's overrun warnings at level 1: those the reader came to, and while it runs
// one more it may not have come to yet. Once it has ended, the records after its place are read
// here, so the final count is exact.
void check_log_counts(bool writers_ended) {
    uint64_t unread_overruns = writers_ended ? 0 : 1;
    if (writers_ended) {
        std::vector<char> buf(LOG_MAX_MESSAGE);
        for (uint32_t id = g_read_upto[1].load(); id != GetLogCount(1); ++id) {
            read_record(1, id, buf);  // counts the overrun warnings among them
        }
    }
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        const uint64_t done = g_log_done[l].load();
        const uint64_t overruns = l == 1 ? g_overrun_messages.load() : 0;
        const uint64_t count = GetLogCount(l);
        const uint64_t started = g_log_started[l].load();
        const uint64_t lo = g_log_base[l] + done + overruns;
        const uint64_t hi = g_log_base[l] + started + overruns + (l == 1 ? unread_overruns : 0);
        if (count < lo || count > hi || (writers_ended && count != lo)) {
            violation("level " + std::to_string(l) + " holds " +
                      std::to_string(count - g_log_base[l]) +
                      " messages of the writers, who had stored " + std::to_string(done) +
                      " and begun " + std::to_string(started));
        }
    }
}

// ---- Retain files ------------------------------------------------------------------------------

std::atomic<uint64_t> g_files_checked{0};

// Decodes a retain file of this program; on success stores its COUNT. Empty text: valid.
std::string decode_retain(const char* name, IEC_UINT* count) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return "cannot be opened";
    }
    const Bytes f{std::istreambuf_iterator<char>(in), {}};
    const std::string fault = reference::retain_file_fault(f, kIdentity, kValueArea);
    if (!fault.empty()) {
        return "is not whole: " + fault;
    }
    const uint8_t* v = f.data() + 8 + kIdentity.size();
    IEC_UINT c = 0;
    IEC_STRING text;
    IEC_DINT check = 0;
    std::memcpy(&c, v, 2);
    std::memcpy(&text, v + 2, sizeof text);
    std::memcpy(&check, v + 2 + sizeof text, 4);
    if (!counter_consistent(c, text, check)) {
        return "holds values that no save wrote (COUNT " + std::to_string(c) + ")";
    }
    g_files_checked.fetch_add(1);
    *count = c;
    return "";
}

bool check_file(const char* name, IEC_UINT* count) {
    const std::string why = decode_retain(name, count);
    if (!why.empty()) {
        violation(std::string(name) + " " + why);
        return false;
    }
    return true;
}

// ---- Memory ------------------------------------------------------------------------------------

uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// ---- Control -----------------------------------------------------------------------------------

void on_signal(int) {
    g_quit.store(true);
}

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        if (a == "--keep") {
            o->keep = true;
        } else if (a == "--restart-every" && i + 1 < argc) {
            o->restart_every = std::strtod(argv[++i], &end);
            if (*end != '\0' || o->restart_every <= 0) {
                return false;
            }
        } else {
            o->seconds = std::strtod(argv[i], &end);
            if (*end != '\0' || o->seconds <= 0) {
                return false;
            }
        }
    }
    return true;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Waits until both host threads have left their module calls of run `gen`.
bool host_threads_parked(int gen) {
    std::unique_lock<std::mutex> lock(g_run_mu);
    return g_run_cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return g_debug_parked == gen && g_python_parked == gen; });
}

void publish_start() {
    g_stopping.store(false);
    std::lock_guard<std::mutex> lock(g_run_mu);
    ++g_generation;
    g_run_cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: %s [seconds] [--restart-every S] [--keep]\n", argv[0]);
        return 2;
    }
    char dir_template[] = "/tmp/metronome-soak-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr || chdir(dir) != 0) {
        std::perror("soak: work directory");
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::printf(
        "soak: %.0f s of the counter module at %llu ns cycles in %s, a restart every %.0f s\n",
        opt.seconds, static_cast<unsigned long long>(common_ticktime__), dir, opt.restart_every);
    std::fflush(stdout);

    PLC_ID = kPlcId;
    const uint32_t warnings_before = GetLogCount(1);
    const auto t_begin = Clock::now();
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "soak: startPLC failed\n");
        return 1;
    }
    if (GetLogCount(1) != warnings_before + 1) {
        violation("the first start, without a retain file, did not warn once");
    }
    trace_rows();
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        g_log_base[l] = GetLogCount(l);
    }

    std::thread debug(debug_thread);
    std::thread python(python_thread);
    std::thread reader(reader_thread);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back(writer_thread, w);
    }
    publish_start();

    const auto deadline = t_begin + std::chrono::duration<double>(opt.seconds);
    const auto warm_up = t_begin + std::chrono::duration<double>(std::min(10.0, opt.seconds / 10));
    auto next_sample = t_begin + std::chrono::seconds(1);
    auto next_restart = t_begin + std::chrono::duration<double>(opt.restart_every);
    uint32_t sample_tick = std::atomic_ref<uint32_t>(__tick).load();
    uint64_t sample_snapshots = 0, sample_answers = 0;
    uint64_t rss_min = UINT64_MAX, rss_max = 0, rss_baseline = 0, rss_after_warm_up = 0;
    uint64_t min_cycles_per_sample = UINT64_MAX;
    uint64_t cycles = 0, restarts = 0;
    double longest_stop_ms = 0, longest_start_ms = 0;
    bool stuck = false;

    while (!g_quit.load() && Clock::now() < deadline && !stuck) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = Clock::now();
        if (now >= next_sample) {
            next_sample += std::chrono::seconds(1);
            const uint32_t tick = std::atomic_ref<uint32_t>(__tick).load();
            const uint64_t advanced = static_cast<uint32_t>(tick - sample_tick);
            cycles += advanced;
            min_cycles_per_sample = std::min(min_cycles_per_sample, advanced);
            if (advanced == 0) {
                violation("no cycle for a second at tick " + std::to_string(tick));
            }
            sample_tick = tick;
            const uint64_t snapshots = g_snapshots.load();
            if (snapshots == sample_snapshots) {
                violation("no snapshot for a second at tick " + std::to_string(tick));
            }
            sample_snapshots = snapshots;
            const uint64_t answers = g_python_answers.load();
            if (answers == sample_answers) {
                violation("no Python request answered for a second at tick " +
                          std::to_string(tick));
            }
            sample_answers = answers;
            check_log_counts(false);
            IEC_UINT backup_count = 0;
            if (now > t_begin + std::chrono::seconds(3) || restarts > 0) {
                check_file(rb_file_bckp, &backup_count);
            }
            const uint64_t rss = resident_bytes();
            rss_min = std::min(rss_min, rss);
            rss_max = std::max(rss_max, rss);
            if (now <= warm_up) {
                rss_baseline = std::max(rss_baseline, rss);
            } else {
                rss_after_warm_up = std::max(rss_after_warm_up, rss);
                if (kJudgeRss && rss > rss_baseline + kRssGrowthLimit) {
                    violation("resident size " + std::to_string(rss >> 10) + " KiB, " +
                              std::to_string((rss - rss_baseline) >> 10) +
                              " KiB above the warm-up");
                }
            }
        }
        if (now >= next_restart && now + std::chrono::seconds(1) < deadline) {
            next_restart += std::chrono::duration<double>(opt.restart_every);
            const int gen = g_generation;
            g_stopping.store(true);
            const auto t_stop = Clock::now();
            stopPLC();
            longest_stop_ms = std::max(longest_stop_ms, ms_since(t_stop));
            const IEC_UINT final_count = RES0__INSTANCE0.COUNT.value;
            if (final_count != static_cast<IEC_UINT>(__tick)) {
                violation("after the stop COUNT is " + std::to_string(final_count) + " at tick " +
                          std::to_string(__tick));
            }
            IEC_UINT main_count = 0, backup_count = 0;
            if (check_file(rb_file, &main_count) && main_count != final_count) {
                violation("the final save holds COUNT " + std::to_string(main_count) +
                          ", the program stopped at " + std::to_string(final_count));
            }
            if (check_file(rb_file_bckp, &backup_count) &&
                static_cast<IEC_UINT>(main_count - backup_count) > 5000) {
                violation("the backup (COUNT " + std::to_string(backup_count) +
                          ") is not the save before the final one (" + std::to_string(main_count) +
                          ")");
            }
            if (!host_threads_parked(gen)) {
                violation("a host thread is still inside the module after stopPLC");
                stuck = true;
                break;
            }
            const auto t_start = Clock::now();
            if (startPLC(0, nullptr) != 0) {
                violation("startPLC failed at restart " + std::to_string(restarts + 1));
                stuck = true;
                break;
            }
            longest_start_ms = std::max(longest_start_ms, ms_since(t_start));
            publish_start();
            ++restarts;
        }
    }

    // End: stop the module, release the host threads, and check the last state exactly.
    g_stopping.store(true);
    stopPLC();
    g_quit.store(true);
    {
        std::lock_guard<std::mutex> lock(g_run_mu);
        g_run_cv.notify_all();
    }
    for (std::thread& w : writers) {
        w.join();
    }
    reader.join();
    if (stuck) {
        // A host thread may never come back from the module: report and leave without it.
        debug.detach();
        python.detach();
    } else {
        debug.join();
        python.join();
    }
    cycles += static_cast<uint32_t>(__tick - sample_tick);
    check_log_counts(true);
    IEC_UINT main_count = 0, backup_count = 0;
    if (check_file(rb_file, &main_count) && main_count != RES0__INSTANCE0.COUNT.value) {
        violation("the last save holds COUNT " + std::to_string(main_count) + ", expected " +
                  std::to_string(RES0__INSTANCE0.COUNT.value));
    }
    check_file(rb_file_bckp, &backup_count);
    const double seconds = ms_since(t_begin) / 1000;

    uint64_t written = 0;
    std::string per_level;
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        written += g_log_done[l].load();
        per_level += (l ? "/" : "") + std::to_string(g_log_done[l].load());
    }
    const double mib = 1024.0 * 1024.0;
    std::printf("soak summary\n");
    std::printf("  duration      %.1f s\n", seconds);
    std::printf("  cycles        %llu (%.0f/s; fewest in a one-second sample: %llu)\n",
                static_cast<unsigned long long>(cycles), cycles / seconds,
                static_cast<unsigned long long>(
                    min_cycles_per_sample == UINT64_MAX ? 0 : min_cycles_per_sample));
    std::printf("  snapshots     %llu\n", static_cast<unsigned long long>(g_snapshots.load()));
    std::printf("  python        %llu requests answered\n",
                static_cast<unsigned long long>(g_python_answers.load()));
    std::printf(
        "  messages      %llu logged (levels 0-3: %s, with %llu overflow notices for as "
        "many refused 16364-byte messages); read back %llu, overwritten before read %llu, "
        "damaged %llu; beside them %llu overrun warnings of the cycle monitor\n",
        static_cast<unsigned long long>(written), per_level.c_str(),
        static_cast<unsigned long long>(g_oversize.load()),
        static_cast<unsigned long long>(g_read_back.load()),
        static_cast<unsigned long long>(g_lost_to_ring.load()),
        static_cast<unsigned long long>(g_damaged.load()),
        static_cast<unsigned long long>(g_overrun_messages.load()));
    std::printf("  restarts      %llu (longest stopPLC %.1f ms, longest startPLC %.1f ms)\n",
                static_cast<unsigned long long>(restarts), longest_stop_ms, longest_start_ms);
    std::printf("  retain files  %llu decoded and checked\n",
                static_cast<unsigned long long>(g_files_checked.load()));
    std::printf(
        "  RSS           min %.1f MiB, max %.1f MiB (warm-up max %.1f MiB, after it %.1f "
        "MiB)\n",
        rss_min == UINT64_MAX ? 0 : rss_min / mib, rss_max / mib, rss_baseline / mib,
        rss_after_warm_up / mib);
    std::printf("  violations    %llu\n", static_cast<unsigned long long>(g_violations.load()));
    std::fflush(stdout);

    const bool failed = g_violations.load() != 0;
    if (failed || opt.keep) {
        std::printf("soak: files kept in %s\n", dir);
    } else {
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::fflush(stdout);
    if (stuck) {
        _exit(1);
    }
    return failed ? 1 : 0;
}
