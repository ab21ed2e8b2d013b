// platform_test.cpp - the promises of the platform layer that the runtime relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

#include "handle_pool.h"
#include "platform.h"
#include "platform_seam.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(SemaphoreTest, CountsAtMostToOne) {
    platform::Handle s = platform::semaphore_create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(platform::semaphore_wait(s, false), 0) << "initial count 0: nothing to take";
    platform::semaphore_release(s);
    platform::semaphore_release(s);  // lost: the count is already 1
    EXPECT_EQ(platform::semaphore_wait(s, false), 0);
    EXPECT_NE(platform::semaphore_wait(s, false), 0) << "two releases count as one";
    platform::semaphore_close(s);
}

TEST(SemaphoreTest, InitialCountOneIsTakenOnce) {
    platform::Handle s = platform::semaphore_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(platform::semaphore_wait(s, true), 0);
    EXPECT_NE(platform::semaphore_wait(s, false), 0);
    platform::semaphore_close(s);
}

TEST(SemaphoreTest, ReleaseWakesABlockedWaiter) {
    platform::Handle s = platform::semaphore_create(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = platform::semaphore_wait(s, true); });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(result.load(), -1) << "the wait must block until a release";
    platform::semaphore_release(s);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    platform::semaphore_close(s);
}

TEST(SemaphoreTest, CloseFailsBlockedAndLaterWaitsPromptly) {
    platform::Handle s = platform::semaphore_create(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = platform::semaphore_wait(s, true); });
    std::this_thread::sleep_for(milliseconds(50));
    platform::semaphore_close(s);
    waiter.join();
    EXPECT_NE(result.load(), 0) << "a wait ended by close did not take the semaphore";

    auto start = Clock::now();
    EXPECT_NE(platform::semaphore_wait(s, true), 0);
    EXPECT_NE(platform::semaphore_wait(nullptr, true), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(SemaphoreTest, StaleHandleDoesNotReachAReusedSlot) {
    platform::Handle old = platform::semaphore_create(1);
    platform::semaphore_close(old);
    platform::Handle fresh[40];
    int made = 0;
    for (auto& h : fresh) {
        h = platform::semaphore_create(1);
        made += h != nullptr;
    }
    EXPECT_NE(platform::semaphore_wait(old, false), 0) << "the closed handle stays dead";
    for (auto& h : fresh) {
        if (h != nullptr) {
            EXPECT_EQ(platform::semaphore_wait(h, false), 0);
            platform::semaphore_close(h);
        }
    }
    EXPECT_GT(made, 0);
}

// ---- The pool behind the semaphore handles -------------------------------------------------

struct TestSlot : platform::PooledSlot {};
using TestPool = platform::HandlePool<TestSlot, 8>;

TEST(HandlePoolTest, EachHandleNamesItsOwnSlotUntilTheSlotIsOpenedAgain) {
    TestPool pool;
    platform::Handle first[TestPool::kSlots];
    for (unsigned i = 0; i < TestPool::kSlots; ++i) {
        first[i] = pool.open(i);
        ASSERT_NE(first[i], nullptr);
    }
    for (unsigned i = 0; i < TestPool::kSlots; ++i) {
        EXPECT_EQ(pool.find_open(first[i]), &pool[i]) << "slot " << i;
    }
    pool[3].open = false;  // closed, as a platform file closes it
    EXPECT_EQ(pool.find_open(first[3]), nullptr);
    platform::Handle again = pool.open(3);
    EXPECT_NE(again, first[3]);
    EXPECT_EQ(pool.find_open(again), &pool[3]);
    EXPECT_EQ(pool.find_open(first[3]), nullptr) << "the old handle does not reach the new object";
    uint32_t generation = 0;
    EXPECT_EQ(pool.slot_of(first[3], &generation), &pool[3]);
    EXPECT_FALSE(TestPool::current(pool[3], generation));
}

// The generation wraps within the bits a handle carries; the wrap skips 0, so even then no
// issued handle is null and the last handle before the wrap stays stale.
TEST(HandlePoolTest, GenerationWrapsWithoutANullOrRepeatedHandle) {
    TestPool pool;
    const auto last_generation = static_cast<uint32_t>(UINTPTR_MAX >> 6);
    pool[0].generation = last_generation - 1;
    platform::Handle before = pool.open(0);
    ASSERT_EQ(pool[0].generation, last_generation);
    pool[0].open = false;
    platform::Handle wrapped = pool.open(0);
    EXPECT_EQ(pool[0].generation, 1u);
    EXPECT_NE(wrapped, nullptr);
    EXPECT_NE(wrapped, before);
    EXPECT_EQ(pool.find_open(wrapped), &pool[0]);
    EXPECT_EQ(pool.find_open(before), nullptr);
}

TEST(HandlePoolTest, MalformedHandlesNameNoSlot) {
    TestPool pool;
    for (unsigned i = 0; i < TestPool::kSlots; ++i) {
        pool.open(i);
    }
    const uintptr_t generation_one = uintptr_t{1} << 6;
    const struct {
        const char* what;
        uintptr_t value;
    } cases[] = {
        {"null", 0},
        {"slot bits zero", generation_one},
        {"slot past the pool", generation_one | (TestPool::kSlots + 1)},
        {"largest slot number", generation_one | 63},
    };
    for (const auto& c : cases) {
        uint32_t generation = 0;
        const auto h = reinterpret_cast<platform::Handle>(c.value);
        EXPECT_EQ(pool.slot_of(h, &generation), nullptr) << c.what;
        EXPECT_EQ(pool.find_open(h), nullptr) << c.what;
    }
}

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        timer = platform::timer_create();
        ASSERT_NE(timer, nullptr);
    }
    void TearDown() override { platform::timer_close(timer); }
    platform::Handle timer = nullptr;
};

// "At once" and "after the period" are told apart by a period of a second, so that a loaded
// machine's scheduling delay cannot make the one look like the other.
TEST_F(TimerTest, ZeroOrNegativeDueTimeExpiresAtOnceThenPeriodApplies) {
    for (int64_t due : {int64_t{0}, int64_t{-5}}) {
        auto start = Clock::now();
        uint64_t periods = 0;
        ASSERT_TRUE(platform::timer_set(timer, due, 1000));
        EXPECT_EQ(platform::timer_wait(timer, &periods), platform::TimerWait::kExpired);
        EXPECT_LT(Clock::now() - start, milliseconds(500)) << "due " << due;
        EXPECT_EQ(platform::timer_wait(timer, &periods), platform::TimerWait::kExpired);
        EXPECT_GE(Clock::now() - start, milliseconds(750)) << "the period follows";
    }
}

// Periods that pass while nobody waits end one wait, not one each, and the schedule keeps its
// phase. Where the timer counts them (Linux), the wait says how many came due. The periods are
// 200 ms and the sleep ends halfway through one: a kept phase ends the next wait about 100 ms
// later, a schedule restarted at the wait about 200 ms later, so the bound between the two
// leaves a loaded machine 80 ms of lateness.
TEST_F(TimerTest, PeriodsPassedWithoutAWaitEndOneWaitAndAreCounted) {
    ASSERT_TRUE(platform::timer_set(timer, 2000000, 200));  // 200 ms, then every 200 ms
    std::this_thread::sleep_for(milliseconds(2100));
    uint64_t periods = 99999;
    ASSERT_EQ(platform::timer_wait(timer, &periods), platform::TimerWait::kExpired);
#ifdef _WIN32
    EXPECT_EQ(periods, 0u) << "a waitable timer does not count; the runtime counts on the clock";
#else
    EXPECT_GE(periods, 9u) << "about ten periods came due during the sleep";
    EXPECT_LE(periods, 60u);
#endif
    const int64_t before = platform::monotonic_ns();
    ASSERT_EQ(platform::timer_wait(timer, &periods), platform::TimerWait::kExpired);
    const int64_t waited = platform::monotonic_ns() - before;
    EXPECT_LT(waited, 180000000) << "the next expiry keeps the phase (due about 100 ms after the "
                                    "first wait, not a whole period)";
#ifndef _WIN32
    EXPECT_GE(periods, 1u);
#endif
}

TEST_F(TimerTest, StopRequestEndsTheWaitWithoutAnExpiry) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));  // an hour away
    std::atomic<int> result{-1};
    std::thread cycle([&] {
        uint64_t periods = 0;
        result = static_cast<int>(platform::timer_wait(timer, &periods));
    });
    std::this_thread::sleep_for(milliseconds(50));
    platform::timer_request_stop(timer);
    cycle.join();
    EXPECT_EQ(result.load(), static_cast<int>(platform::TimerWait::kStopRequested));
}

TEST_F(TimerTest, StopRequestGivenBeforeTheWaitEndsTheNextWait) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    platform::timer_request_stop(timer);
    uint64_t periods = 7;
    EXPECT_EQ(platform::timer_wait(timer, &periods), platform::TimerWait::kStopRequested);
    EXPECT_EQ(periods, 7u) << "nothing is written without an expiry";
}

TEST_F(TimerTest, RearmingWhileWaitingTakesEffectForThatWait) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    std::atomic<int> result{-1};
    auto start = Clock::now();
    std::thread cycle([&] {
        uint64_t periods = 0;
        result = static_cast<int>(platform::timer_wait(timer, &periods));
    });
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(platform::timer_set(timer, 500000, 100));  // 50 ms from now
    cycle.join();
    EXPECT_EQ(result.load(), static_cast<int>(platform::TimerWait::kExpired));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

// A wait on its own thread, which the test can watch end.
class Waiter {
  public:
    explicit Waiter(platform::Handle timer, bool block_every_signal = false)
        : thread_([this, timer, block_every_signal] {
#ifndef _WIN32
              if (block_every_signal) {
                  sigset_t all;
                  sigfillset(&all);
                  pthread_sigmask(SIG_BLOCK, &all, nullptr);
              }
#else
              (void)block_every_signal;
#endif
              uint64_t periods = 0;
              result_.store(static_cast<int>(platform::timer_wait(timer, &periods)));
          }) {
    }
    ~Waiter() {
        thread_.join();
    }
    // The wait's result once it has ended, -1 while it goes on (up to the time limit).
    int result(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        testing_support::eventually([this] { return result_.load() != -1; }, limit);
        return result_.load();
    }
    bool ended() const {
        return result_.load() != -1;
    }

  private:
    std::atomic<int> result_{-1};
    std::thread thread_;
};

constexpr int kExpired = static_cast<int>(platform::TimerWait::kExpired);
constexpr int kStopRequested = static_cast<int>(platform::TimerWait::kStopRequested);

// A request given the instant a wait begins, or a little later, ends that wait: the stop without
// an expiry, a new setting due at once with one. One thread waits again and again while requests
// follow each of its wakes after pauses of 0 to 7 us, so that many land between the waiter's last
// look at the requests and its sleep; the schedule is an hour long, so a lost request is a wait
// that does not end.
TEST_F(TimerTest, EveryRequestEndsAWaitThatHasJustBegun) {
    const struct {
        const char* request;
        int expected;
    } cases[] = {{"stop", kStopRequested}, {"new setting due at once", kExpired}};
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
        std::atomic<int> ended{0};
        std::atomic<int> other_results{0};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            while (!done.load()) {
                uint64_t periods = 0;
                const int r = static_cast<int>(platform::timer_wait(timer, &periods));
                if (r != c.expected && !done.load()) {
                    other_results.fetch_add(1);
                }
                ended.fetch_add(1);
            }
        });
        auto request = [&] {
            if (c.expected == kStopRequested) {
                platform::timer_request_stop(timer);
            } else {
                platform::timer_set(timer, 0, 3600000);
            }
        };
        int rounds = 0;  // requests that ended a wait
        bool lost = false;
        while (rounds < 20000 && !lost) {
            const auto until = Clock::now() + std::chrono::microseconds(rounds % 8);
            while (Clock::now() < until) {
            }
            request();
            const auto limit = Clock::now() + std::chrono::seconds(2);
            while (ended.load() <= rounds && !lost) {
                std::this_thread::yield();
                lost = Clock::now() > limit;
            }
            rounds += lost ? 0 : 1;
        }
        done.store(true);
        while (ended.load() <= rounds) {  // ends the last wait, and a lost one
            platform::timer_request_stop(timer);
            std::this_thread::sleep_for(milliseconds(10));
        }
        waiter.join();
        EXPECT_FALSE(lost) << "the " << c.request << " of round " << rounds << " ended no wait";
        EXPECT_EQ(other_results.load(), 0) << c.request;
    }
}

// Each timer's requests end its own waits only.
TEST_F(TimerTest, StopOfOneTimerLeavesAnotherTimersWaitAlone) {
    platform::Handle other = platform::timer_create();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    ASSERT_TRUE(platform::timer_set(other, 36000000000LL, 3600000));
    {
        Waiter first(timer);
        Waiter second(other);
        std::this_thread::sleep_for(milliseconds(50));
        platform::timer_request_stop(timer);
        EXPECT_EQ(first.result(), kStopRequested);
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(second.ended()) << "the other timer's wait ended too";
        platform::timer_request_stop(other);
        EXPECT_EQ(second.result(), kStopRequested);
    }
    platform::timer_close(other);
}

#ifndef _WIN32
// A host may block signals in the thread that starts the module, and so in the cycle thread that
// inherits its mask; the stop still ends the wait.
TEST_F(TimerTest, StopEndsTheWaitOfAThreadThatBlocksEverySignal) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    Waiter w(timer, true);
    std::this_thread::sleep_for(milliseconds(50));
    platform::timer_request_stop(timer);
    EXPECT_EQ(w.result(), kStopRequested);
    if (!w.ended()) {
        platform::timer_request_stop(timer);
    }
}

std::atomic<int> g_host_signals{0};
void count_host_signal(int) {
    g_host_signals.fetch_add(1);
}

// The real-time signals other than SIGRTMAX that have an action of their own.
int handled_realtime_signals_below_max() {
    int n = 0;
    for (int sig = SIGRTMIN; sig < SIGRTMAX; ++sig) {
        struct sigaction a {};
        sigaction(sig, nullptr, &a);
        n += a.sa_handler != SIG_DFL ? 1 : 0;
    }
    return n;
}

// The timer wakes its waiter with a real-time signal that nobody handled before it: a host's
// handler on the highest one is left in place and never called; the timer takes another, and
// gives it its default action back when it is closed.
TEST(TimerSignalTest, LeavesTheHostsHandlerAloneAndRestoresTheDefaultAtClose) {
    struct sigaction host {};
    host.sa_handler = count_host_signal;
    sigemptyset(&host.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGRTMAX, &host, &previous), 0);
    const int handled_before = handled_realtime_signals_below_max();

    platform::Handle timer = platform::timer_create();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(handled_realtime_signals_below_max(), handled_before + 1)
        << "the timer takes one signal below the host's";
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    {
        Waiter w(timer);
        std::this_thread::sleep_for(milliseconds(50));
        platform::timer_request_stop(timer);
        EXPECT_EQ(w.result(), kStopRequested);
    }
    platform::timer_close(timer);

    struct sigaction now {};
    sigaction(SIGRTMAX, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &count_host_signal) << "the host's handler was replaced";
    EXPECT_EQ(g_host_signals.load(), 0) << "the host's handler was called";
    EXPECT_EQ(handled_realtime_signals_below_max(), handled_before)
        << "the timer's signal keeps a handler after the close";
    sigaction(SIGRTMAX, &previous, nullptr);
}
#endif

TEST(ThreadTest, RunsTheBodyAndJoins) {
    static std::atomic<int> ran{0};
    platform::Handle t = platform::thread_create([](void*) -> unsigned int {
        ran = 1;
        return 0;
    });
    ASSERT_NE(t, nullptr);
    platform::thread_join(t);
    platform::thread_close(t);
    EXPECT_EQ(ran.load(), 1);
}

// The monotonic clock never goes back and runs at the rate of the C++ steady clock.
TEST(MonotonicClockTest, NeverGoesBackAndRunsAtTheSteadyClocksRate) {
    const int64_t first = platform::monotonic_ns();
    const auto steady_first = Clock::now();
    int64_t previous = first;
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = platform::monotonic_ns();
        ASSERT_GE(now, previous);
        previous = now;
    }
    std::this_thread::sleep_for(milliseconds(200));
    const auto ours = static_cast<double>(platform::monotonic_ns() - first);
    const auto steady = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - steady_first).count());
    EXPECT_NEAR(ours / steady, 1.0, 0.05);
}

// A worker started by a thread of the highest real-time class the process may take (where it may
// take one) runs at the normal priority: the cycle's class never carries over to disk work.
TEST(ThreadTest, WorkerRunsAtNormalPriorityWhateverItsCreator) {
    static std::atomic<int> seen{-1};
    auto body = [](void*) -> unsigned int {
#ifdef _WIN32
        seen = GetThreadPriority(GetCurrentThread());
#else
        int policy = -1;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
        seen = policy == SCHED_OTHER && p.sched_priority == 0 ? 0 : 1000 + policy;
#endif
        return 0;
    };
    std::thread creator([&] {
#ifdef _WIN32
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
#else
        sched_param rt{};
        rt.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);  // refused without the right
#endif
        platform::Handle t = platform::worker_create(body);
        ASSERT_NE(t, nullptr);
        platform::thread_join(t);
        platform::thread_close(t);
    });
    creator.join();
#ifdef _WIN32
    EXPECT_EQ(seen.load(), THREAD_PRIORITY_NORMAL);
#else
    EXPECT_EQ(seen.load(), 0) << "1000 + the worker's policy when it is not SCHED_OTHER at 0";
#endif
}

TEST(ClockSampleTest, MillisecondsStayBelowOneThousand) {
    for (int i = 0; i < 1000; ++i) {
        platform::ClockSample t{};
        platform::clock_sample(&t);
        ASSERT_LT(t.millitm, 1000);
        ASSERT_GT(t.seconds, 1600000000);
    }
}

// ---- The table: every wrapper reaches the entry of its own name ------------------------------

// Stands in for one entry of the table: counts its calls and answers with a zero value.
template <auto Entry, typename Signature>
struct ProbeOf;
template <auto Entry, typename R, typename... Args>
struct ProbeOf<Entry, R (*)(Args...)> {
    static inline int calls = 0;
    static R answer(Args...) {
        ++calls;
        if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }
};
template <auto Entry>
using Probe =
    ProbeOf<Entry, std::remove_cvref_t<decltype(std::declval<platform::Calls&>().*Entry)>>;

// Calls a wrapper with zero arguments of its own parameter types; only probes answer.
template <typename R, typename... Args>
void call_with_zeros(R (&wrapper)(Args...)) {
    wrapper(Args{}...);
}

struct Route {
    const char* entry;
    void (*install)(platform::Calls&);
    int* calls;
    void (*call_wrapper)();
};

const Route kRoutes[] = {
#define PLATFORM_CALL(name, result, parameters)                                              \
    Route{#name, [](platform::Calls& c) { c.name = Probe<&platform::Calls::name>::answer; }, \
          &Probe<&platform::Calls::name>::calls, [] { call_with_zeros(platform::name); }},
#include "calls.def"
};

// What the fault-injection tests rest on: an entry replaced in the table in use, found by its
// name, is what its wrapper calls, and no other wrapper reaches it. With every entry replaced by
// its own probe, each wrapper must reach the probe of its name and no other.
TEST(PlatformTableTest, EachWrapperReachesTheEntryOfItsName) {
    testing_support::SeamGuard seam;
    for (const Route& r : kRoutes) {
        r.install(seam.calls());
    }
    for (const Route& r : kRoutes) {
        for (const Route& other : kRoutes) {
            *other.calls = 0;
        }
        r.call_wrapper();
        std::string reached;
        for (const Route& other : kRoutes) {
            if (*other.calls != 0) {
                reached += std::string(" ") + other.entry;
            }
        }
        EXPECT_EQ(reached, std::string(" ") + r.entry);
    }
}

// ---- Files: the streams the restore reads the retain files through --------------------------

std::string read_whole(const char* name) {
    FILE* f = platform::file_open(name, "rb");
    if (f == nullptr) {
        return "<cannot open>";
    }
    std::string out;
    for (int c = platform::file_getc(f); c != EOF; c = platform::file_getc(f)) {
        out.push_back(static_cast<char>(c));
    }
    platform::file_close(f);
    return out;
}

// Writes a file as the retain writer does, through an output file.
bool write_whole(const char* name, const std::string& text) {
    platform::Handle f = platform::output_create(name);
    if (f == nullptr) {
        return false;
    }
    const bool written = platform::output_write(f, text.data(), text.size()) == 0;
    return platform::output_close(f) == 0 && written;
}

// A stream reads the bytes as they are on disk (carriage returns, line feeds, NUL and 0x1A
// included, where a text stream would translate or stop), seeks as the restore's second pass
// does, and ends with EOF and no error.
TEST(FileTest, ReadStreamIsByteExactAndSeeks) {
    testing_support::ScopedWorkDir dir;
    const std::string bytes("head\r\n\n\0\x1a\xff\r-tail", 16);
    ASSERT_TRUE(write_whole("f", bytes));
    EXPECT_EQ(read_whole("f"), bytes);
    FILE* f = platform::file_open("f", "rb");
    ASSERT_NE(f, nullptr);
    char part[4] = {};
    ASSERT_EQ(platform::file_read(part, 4, f), 4u);
    EXPECT_EQ(std::string(part, 4), "head");
    ASSERT_EQ(platform::file_seek(f, 11, SEEK_SET), 0);
    EXPECT_EQ(platform::file_read(part, 4, f), 4u);
    EXPECT_EQ(std::string(part, 4), "-tai");
    EXPECT_EQ(platform::file_read(part, 4, f), 1u) << "one byte left";
    EXPECT_EQ(platform::file_getc(f), EOF);
    EXPECT_EQ(platform::file_error(f), 0) << "the end of the file is no error";
    ASSERT_EQ(platform::file_seek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(platform::file_getc(f), 'h') << "a seek back reads from the start again";
    EXPECT_EQ(platform::file_close(f), 0);
}

// A failed open returns null and spoils nothing; many streams open at once each read their own
// file.
TEST(FileTest, FailedOpensAndManyOpenStreamsKeepEveryStreamApart) {
    testing_support::ScopedWorkDir dir;
    EXPECT_EQ(platform::file_open("missing", "rb"), nullptr);
    EXPECT_TRUE(platform::error_is_missing_file(platform::last_error()));
    EXPECT_EQ(platform::file_open("no/such/dir/file", "rb"), nullptr);
    std::vector<FILE*> open;
    for (int i = 0; i < 10; ++i) {
        const std::string name = 'm' + std::to_string(i);
        ASSERT_TRUE(write_whole(name.c_str(), "file " + std::to_string(i)));
        FILE* f = platform::file_open(name.c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        open.push_back(f);
    }
    for (int i = 9; i >= 0; --i) {
        char text[16] = {};
        const size_t n = platform::file_read(text, sizeof text, open[static_cast<size_t>(i)]);
        EXPECT_EQ(std::string(text, n), "file " + std::to_string(i));
    }
    for (FILE* f : open) {
        EXPECT_EQ(platform::file_close(f), 0);
    }
    EXPECT_EQ(platform::file_open("missing", "rb"), nullptr) << "still refused afterwards";
}

// ---- Output files and renames: what the retain writer's replace of the main file rests on ------

// An output file holds every byte written in pieces, is truncated when created again, and its
// sync and close succeed on a healthy disk.
TEST(OutputFileTest, HoldsWhatWasWrittenAndIsTruncatedWhenCreatedAgain) {
    testing_support::ScopedWorkDir dir;
    for (const std::string& text : {std::string(5000, 'x') + "end", std::string("short")}) {
        platform::Handle f = platform::output_create("out");
        ASSERT_NE(f, nullptr);
        const size_t half = text.size() / 2;
        EXPECT_EQ(platform::output_write(f, text.data(), half), 0);
        EXPECT_EQ(platform::output_write(f, text.data() + half, text.size() - half), 0);
        EXPECT_EQ(platform::output_write(f, text.data(), 0), 0) << "nothing to write";
        EXPECT_EQ(platform::output_sync(f), 0);
        EXPECT_EQ(platform::output_close(f), 0);
        EXPECT_EQ(read_whole("out"), text);
    }
    EXPECT_EQ(platform::output_create("no/such/dir/out"), nullptr);
    EXPECT_TRUE(platform::error_is_missing_file(platform::last_error()))
        << "a missing directory is a missing file: error " << platform::last_error();
    EXPECT_EQ(platform::dir_sync(), 0);
}

// What each rename does with an existing target and a missing source, and which failures say
// that the file does not exist.
struct RenameCase {
    const char* name;
    bool target_exists;
    bool source_exists;
    bool keep_target;  // file_rename_new
    int result;        // 0 or nonzero (as 1)
    const char* target_after;
    const char* source_after;  // "<cannot open>": gone
    bool missing;              // the failure says "no such file"
};

void PrintTo(const RenameCase& c, std::ostream* os) {
    *os << c.name;
}

class RenameTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenameTest, ReplacesOrKeepsTheTargetAsItPromises) {
    testing_support::ScopedWorkDir dir;
    const RenameCase& c = GetParam();
    if (c.source_exists) {
        ASSERT_TRUE(write_whole("from", "new"));
    }
    if (c.target_exists) {
        ASSERT_TRUE(write_whole("to", "old"));
    }
    const int r = c.keep_target ? platform::file_rename_new("from", "to")
                                : platform::file_rename("from", "to");
    const uint32_t error = platform::last_error();
    EXPECT_EQ(r != 0, c.result != 0);
    EXPECT_EQ(read_whole("to"), c.target_after);
    EXPECT_EQ(read_whole("from"), c.source_after);
    if (r != 0) {
        EXPECT_EQ(platform::error_is_missing_file(error), c.missing) << "error " << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenameTest,
    ::testing::Values(
        RenameCase{"ReplaceOverAnExistingTarget", true, true, false, 0, "new", "<cannot open>"},
        RenameCase{"ReplaceToAFreeName", false, true, false, 0, "new", "<cannot open>"},
        RenameCase{"ReplaceFromAMissingSource", true, false, false, 1, "old", "<cannot open>",
                   true},
        RenameCase{"NewNameRefusesAnExistingTarget", true, true, true, 1, "old", "new", false},
        RenameCase{"NewNameToAFreeName", false, true, true, 0, "new", "<cannot open>"},
        RenameCase{"NewNameFromAMissingSource", false, false, true, 1, "<cannot open>",
                   "<cannot open>", true}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return info.param.name; });

TEST(FileRemoveTest, RemovesAFileAndSaysWhenThereIsNone) {
    testing_support::ScopedWorkDir dir;
    ASSERT_TRUE(write_whole("gone", "x"));
    EXPECT_EQ(platform::file_remove("gone"), 0);
    EXPECT_EQ(read_whole("gone"), "<cannot open>");
    EXPECT_NE(platform::file_remove("gone"), 0);
    EXPECT_TRUE(platform::error_is_missing_file(platform::last_error()));
    EXPECT_EQ(platform::file_open("gone", "rb"), nullptr);
    EXPECT_TRUE(platform::error_is_missing_file(platform::last_error()))
        << "a failed open of a missing file says so too";
}

}  // namespace
