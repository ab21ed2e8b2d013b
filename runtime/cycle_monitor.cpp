// cycle_monitor.cpp - how punctual the cycle thread is: lateness, execution time and overruns
// of every cycle, on the monotonic clock, and the record hosts read them from.
//
// The schedule the timer follows (its first expiry and its period) is written by the thread
// that arms the timer and read by the cycle thread; the figures are written by the cycle thread
// alone (by startPLC before it exists) and read by any host thread. Both are published under a
// sequence count (seqlock.h) so that the cycle thread never waits: it reads the schedule in one
// attempt, keeping the one it saw last while a write is under way, and it writes the figures
// without a lock. Per cycle this costs two clock reads, one division and a few adds.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"
#include "seqlock.h"

namespace {

constexpr int64_t kOverrunMessageInterval = 1000000000;  // at most one message a second

// ---- The schedule ----------------------------------------------------------------------------

struct Schedule {
    int64_t first_due_ns;
    int64_t period_ns;
};

// The schedule and its sequence count. Writers (host threads arming the timer) take turns on
// the count itself; the cycle thread reads with one attempt and, when a write is under way,
// keeps the schedule it saw last: the new one is complete only once the write ends, and the
// cycle thread never waits for a host thread that may have been preempted in the middle of it.
Schedule g_schedule = {};
Seqlock g_schedule_lock;

struct ScheduleView {
    Schedule schedule;
    uint32_t generation;  // the count the schedule was read under: a new one for each write
};
ScheduleView g_schedule_seen = {};  // the last whole schedule read

// The generation of a run that has not met its schedule yet: the first one it meets is its own.
// (A whole schedule is read under an even count.)
constexpr uint32_t kNoGeneration = 1;

// For the cycle thread: never waits.
ScheduleView read_schedule() {
    ScheduleView view;
    if (g_schedule_lock.try_read(g_schedule, view.schedule, view.generation)) {
        g_schedule_seen = view;
    }
    return g_schedule_seen;
}

// ---- The published figures -------------------------------------------------------------------

// The record readers copy, and the number of reset requests it has taken in. Written only by
// the cycle thread (by startPLC before the thread exists), under its sequence count.
struct alignas(8) Published {
    CycleStats stats;
    CycleHistograms histograms;  // of the same measured cycles as stats
    uint64_t resets_applied;
};
Published g_published = {};
Seqlock g_published_lock;
std::atomic<uint64_t> g_resets_requested{0};

static_assert(sizeof(Published) % sizeof(uint64_t) == 0,
              "the record is copied as 64-bit words, one instruction each also on 32-bit x86");

void publish(const Published& from) {
    g_published_lock.write(g_published, from);
}

Published read_published() {
    return g_published_lock.read(g_published);
}

// Measured figures back to zero; the counts of cycles and overruns stay.
void clear_measured(CycleStats& s) {
    s.measured = 0;
    s.lateness_last_ns = s.lateness_mean_ns = s.lateness_max_ns = 0;
    s.exec_last_ns = s.exec_mean_ns = s.exec_max_ns = 0;
    for (uint64_t& bucket : s.lateness_histogram) {
        bucket = 0;
    }
}

void clear_measured(CycleHistograms& h) {
    h = CycleHistograms{};
}

// ---- The cycle thread's own state ------------------------------------------------------------

struct CycleState {
    Published figures;       // what was last published; its histograms hold the sums
    uint32_t generation;     // of the schedule the previous expiry was placed in
    int64_t previous_index;  // that expiry's period number in it; -1: none yet
    bool messaged;           // an overrun message was logged in this run
    int64_t message_ns;      // when
    uint64_t unreported;     // periods missed since the last message
};
CycleState g_cycle = {};

size_t bucket_of(uint64_t ns) {
    const auto width = static_cast<size_t>(std::bit_width(ns / 1000));
    return width < CM_LATENESS_BUCKETS ? width : CM_LATENESS_BUCKETS - 1;
}

// Appends the decimal digits of v at p; returns the end. (std::to_chars would keep its digit
// table in a symbol that makes the module impossible to unload.)
char* put_decimal(char* p, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

char* put_text(char* p, const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

// "Cycle overrun: <n> period(s) missed before tick <tick>", NUL included, into out.
constexpr size_t kOverrunTextCapacity = 96;  // the texts below and two numbers of 20 digits
uint32_t format_overrun(char (&out)[kOverrunTextCapacity], uint64_t missed, uint32_t tick) {
    char* p = put_text(out, "Cycle overrun: ");
    p = put_decimal(p, missed);
    p = put_text(p, missed == 1 ? " period missed before tick " : " periods missed before tick ");
    p = put_decimal(p, tick);
    *p++ = '\0';
    return static_cast<uint32_t>(p - out);
}

// Counts the periods missed before the cycle that starts now, and publishes them at once when
// there are any (or the period changed): a host that sees this cycle's snapshot before the
// cycle ends finds them counted, so cycles + overruns + 1 is the number of periods due up to it.
void count_missed(uint64_t missed, uint64_t period_ns) {
    CycleStats& st = g_cycle.figures.stats;
    if (missed == 0 && period_ns == st.period_ns) {
        return;
    }
    st.overruns += missed;
    st.period_ns = period_ns;
    publish(g_cycle.figures);
}

}  // namespace

// ---- Runtime side ----------------------------------------------------------------------------

void cycle_monitor_schedule(int64_t first_due_ns, uint64_t period_ns) {
    const Schedule schedule{first_due_ns, static_cast<int64_t>(period_ns)};
    while (!g_schedule_lock.try_write(g_schedule, schedule)) {
        // another host thread arms the timer at the same moment: its write ends in a few stores
    }
}

void cycle_monitor_start(uint64_t period_ns) {
    // No schedule until the timer is armed: a wake before that (a timer that expires without
    // one) has no due time to be measured against, rather than an earlier run's.
    while (!g_schedule_lock.try_write(g_schedule, Schedule{0, 0})) {
    }
    g_schedule_seen = ScheduleView{};
    g_cycle = CycleState{};
    g_cycle.figures.stats.period_ns = period_ns;
    g_cycle.figures.stats.tick = current_tick();
    g_cycle.figures.resets_applied = g_resets_requested.load(std::memory_order_acquire);
    g_cycle.generation = kNoGeneration;
    g_cycle.previous_index = -1;
    publish(g_cycle.figures);
}

CycleMark cycle_monitor_wake(uint64_t periods) {
    CycleMark mark{platform::monotonic_ns(), 0, 0, false};
    const ScheduleView view = read_schedule();
    const Schedule& s = view.schedule;
    const bool same_schedule =
        view.generation == g_cycle.generation || g_cycle.generation == kNoGeneration;
    if (s.period_ns <= 0 || (!same_schedule && mark.wake_ns < s.first_due_ns)) {
        // Woken by an expiry of a setting replaced meanwhile: no due time to measure against.
        mark.missed = periods > 1 ? periods - 1 : 0;
        count_missed(mark.missed, g_cycle.figures.stats.period_ns);
        return mark;
    }
    // The period this wake serves: the latest due time before it.
    int64_t index =
        mark.wake_ns >= s.first_due_ns ? (mark.wake_ns - s.first_due_ns) / s.period_ns : -1;
    const int64_t previous = same_schedule ? g_cycle.previous_index : -1;
    if (periods == 0 && index <= previous) {
        // A timer that does not count may also fire a little ahead of the clock (a Windows
        // timer expires on the system's timer tick): each expiry is still a period of its own.
        index = previous + 1;
    }
    index = index < 0 ? 0 : index;
    const int64_t due_ns = s.first_due_ns + index * s.period_ns;
    mark.lateness_ns = mark.wake_ns > due_ns ? static_cast<uint64_t>(mark.wake_ns - due_ns) : 0;
    mark.measured = true;
    if (periods > 0) {
        mark.missed = periods - 1;  // the timer counted them
    } else {
        // Counted on the clock: the due times passed since the previous expiry placed in this
        // schedule, or since the schedule's first expiry.
        mark.missed = static_cast<uint64_t>(index - previous - 1);
    }
    g_cycle.generation = view.generation;
    g_cycle.previous_index = index;
    count_missed(mark.missed, static_cast<uint64_t>(s.period_ns));
    return mark;
}

void cycle_monitor_done(const CycleMark& mark) {
    const int64_t end_ns = platform::monotonic_ns();
    Published& f = g_cycle.figures;
    CycleStats& st = f.stats;
    const uint64_t resets = g_resets_requested.load(std::memory_order_acquire);
    CycleHistograms& h = f.histograms;
    if (resets != f.resets_applied) {
        clear_measured(st);
        clear_measured(h);
        f.resets_applied = resets;
    }
    st.cycles += 1;
    st.tick = current_tick();
    if (mark.measured) {
        const uint64_t exec =
            end_ns > mark.wake_ns ? static_cast<uint64_t>(end_ns - mark.wake_ns) : 0;
        st.measured += 1;
        h.measured = st.measured;
        h.lateness_sum_ns += mark.lateness_ns;
        h.exec_sum_ns += exec;
        st.lateness_last_ns = mark.lateness_ns;
        st.lateness_mean_ns = h.lateness_sum_ns / st.measured;
        st.lateness_max_ns =
            mark.lateness_ns > st.lateness_max_ns ? mark.lateness_ns : st.lateness_max_ns;
        st.exec_last_ns = exec;
        st.exec_mean_ns = h.exec_sum_ns / st.measured;
        st.exec_max_ns = exec > st.exec_max_ns ? exec : st.exec_max_ns;
        const size_t late_bucket = bucket_of(mark.lateness_ns);
        st.lateness_histogram[late_bucket] += 1;
        h.lateness_histogram[late_bucket] += 1;
        h.exec_histogram[bucket_of(exec)] += 1;
    }

    // Said when it happens, then at most once a second while overruns go on; periods missed
    // in between are added up into the next message. Logged before the figures are published,
    // so that a reader who sees the overrun counted finds the message too.
    g_cycle.unreported += mark.missed;
    if (g_cycle.unreported > 0 &&
        (!g_cycle.messaged || end_ns - g_cycle.message_ns >= kOverrunMessageInterval)) {
        char text[kOverrunTextCapacity];
        const uint32_t length = format_overrun(text, g_cycle.unreported, st.tick);
        LogMessage(1, text, length);
        g_cycle.messaged = true;
        g_cycle.message_ns = end_ns;
        g_cycle.unreported = 0;
    }
    publish(f);
}

// ---- Host side -------------------------------------------------------------------------------

extern "C" {

CM_EXTERN int GetCycleStats(CycleStats* out) {
    if (out == nullptr) {
        return 1;
    }
    const Published p = read_published();
    *out = p.stats;
    if (g_resets_requested.load(std::memory_order_acquire) != p.resets_applied) {
        clear_measured(*out);  // asked for since the latest cycle: the cycle will do the same
    }
    return 0;
}

CM_EXTERN int GetCycleHistograms(CycleHistograms* out) {
    if (out == nullptr) {
        return 1;
    }
    const Published p = read_published();
    *out = p.histograms;
    if (g_resets_requested.load(std::memory_order_acquire) != p.resets_applied) {
        clear_measured(*out);
    }
    return 0;
}

CM_EXTERN void ResetCycleStats(void) {
    g_resets_requested.fetch_add(1, std::memory_order_acq_rel);
}

}  // extern "C"
