// exports_test.cpp - the module as a host loads it at run time: loading runs the module
// constructor, which initialises Atomic64CS, and unloading runs the destructor, which deletes
// it. Without them the message log's compare-exchange would use an uninitialised lock (on
// Windows a zeroed critical section looks taken and the first caller hangs), and every reload
// would leak the lock's system resources.
//
// The destructor is observed by catching the module's own call that deletes the lock: on
// Windows by redirecting the DLL's import of DeleteCriticalSection, on Linux by interposing
// pthread_mutex_destroy from this executable (the module's calls bind to it first).
//
// A second copy of the module loaded into the same process must keep its own cycle timer: a
// timer shared through a system-wide name would let one module re-arm or steal the expiries of
// the other.
//
// A host that unloads the module, or ends the process, while the cycle thread runs must not
// crash or hang: on Linux the module destructor stops the thread first (final save included);
// on Windows the thread keeps the module loaded until a stopPLC ends it. Nor when a host thread
// waits inside the module's blocking calls: unloading waits for it to leave.
#include "control_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "reference_checks.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "win32_imports.h"
#else
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testing_support::read_shared;
using testing_support::whole_retain_file;

// The carried application's retain file as its final save leaves it with no PLC_ID: the two
// retained BOOLs behind an 8-byte header, and the CRC-32 of the bytes before it.
constexpr uint32_t kDataSize = 2;

// The latest addresses passed to a lock call, kept without heap (the calls may come while the
// C++ runtime is not ready): a ring of the last kMax calls since clear().
struct CallLog {
    static constexpr int kMax = 64;
    std::atomic<int> count{0};
    std::atomic<const void*> args[kMax] = {};

    void record(const void* p) { args[count.fetch_add(1) % kMax] = p; }
    bool saw(const void* p) const {
        int n = count.load() < kMax ? count.load() : kMax;
        for (int i = 0; i < n; ++i) {
            if (args[i].load() == p) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        for (auto& a : args) {
            a = nullptr;
        }
        count = 0;
    }
};

CallLog g_destroyed;

#ifdef _WIN32

using DeleteCsFn = void(WINAPI*)(LPCRITICAL_SECTION);
DeleteCsFn g_real_delete_cs = nullptr;

void WINAPI record_delete_cs(LPCRITICAL_SECTION cs) {
    g_destroyed.record(cs);
    g_real_delete_cs(cs);
}

const char* const kModule = METRONOME_MODULE_FILE;

void* load_module(const char* file = kModule) {
    return LoadLibraryA(file);
}

// The module file beside this test executable.
std::filesystem::path module_path() {
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    return std::filesystem::path(exe).parent_path() / kModule;
}
void* symbol(void* m, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m), name));
}
// Watches the deletion of the module's lock from now until the module is unloaded.
bool watch_lock_deletion(void* m) {
    void* real = testing_support::redirect_import(static_cast<HMODULE>(m), "kernel32.dll",
                                                  "DeleteCriticalSection",
                                                  reinterpret_cast<void*>(&record_delete_cs));
    g_real_delete_cs = reinterpret_cast<DeleteCsFn>(real);
    return real != nullptr;
}
void unload_module(void* m) {
    FreeLibrary(static_cast<HMODULE>(m));
}
bool module_still_loaded() {
    return GetModuleHandleA(kModule) != nullptr;
}

// An initialised critical section is free: it can be entered without waiting. A zeroed one
// (constructor not run) reads as held and cannot.
bool lock_is_initialised(void* cs_storage) {
    auto* cs = static_cast<CRITICAL_SECTION*>(cs_storage);
    if (cs->LockCount != -1 || !TryEnterCriticalSection(cs)) {
        return false;
    }
    LeaveCriticalSection(cs);
    return true;
}

#else

CallLog g_initialised;

using MutexInitFn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
using MutexDestroyFn = int (*)(pthread_mutex_t*);

const char* const kModule = METRONOME_MODULE_FILE;

void* load_module(const char* file = kModule) {
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

std::filesystem::path module_path() {
    return kModule;
}
void* symbol(void* m, const char* name) {
    return dlsym(m, name);
}
bool watch_lock_deletion(void*) {
    return true;
}  // the interposer below watches all along
void unload_module(void* m) {
    dlclose(m);
}
bool module_still_loaded() {
    void* m = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
    if (m != nullptr) {
        dlclose(m);
        return true;
    }
    return false;
}
bool lock_is_initialised(void* cs_storage) {
    return g_initialised.saw(cs_storage);
}

#endif

using CompareExchange64Fn = int64_t (*)(volatile int64_t*, int64_t, int64_t);

void clear_lock_calls() {
    g_destroyed.clear();
#ifndef _WIN32
    g_initialised.clear();
#endif
}

// Each load runs the constructor on the lock and each unload the destructor, also when a host
// loads the module again after unloading it.
TEST(ModuleLoadTest, ConstructorAndDestructorRunAtEveryLoadAndUnload) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "load " << round);
        clear_lock_calls();
        void* module = load_module();
        ASSERT_NE(module, nullptr) << "cannot load " << kModule;
        void* lock = symbol(module, "Atomic64CS");
        ASSERT_NE(lock, nullptr) << "Atomic64CS is not exported";
        EXPECT_TRUE(lock_is_initialised(lock))
            << "Atomic64CS must be initialised by the module constructor when loading returns";

        // The lock is usable before startPLC: the compare-exchange swaps and returns the old word.
        auto cas = reinterpret_cast<CompareExchange64Fn>(symbol(module, "AtomicCompareExchange64"));
        ASSERT_NE(cas, nullptr);
        alignas(8) volatile int64_t word = 0x0000000100000002LL;
        EXPECT_EQ(cas(&word, 0x0000000100000002LL, 7), 0x0000000100000002LL);
        EXPECT_EQ(word, 7) << "expected value matched: the replacement must be stored";

        ASSERT_TRUE(watch_lock_deletion(module)) << "the module does not delete a lock itself";
        g_destroyed.clear();
        unload_module(module);
        EXPECT_FALSE(module_still_loaded()) << "unloading must unload the module";
        EXPECT_TRUE(g_destroyed.saw(lock))
            << "the module destructor must delete Atomic64CS at unload; lock deletions seen: "
            << g_destroyed.count.load();
    }
}

// One loaded copy of the module, driven through its exports.
struct ModuleCopy {
    void* handle = nullptr;
    int (*start)(int, char**) = nullptr;
    void (*stop)() = nullptr;
    volatile uint32_t* tick = nullptr;
    uint64_t* ticktime = nullptr;

    bool load(const std::string& file) {
        handle = load_module(file.c_str());
        if (handle == nullptr) {
            return false;
        }
        start = reinterpret_cast<int (*)(int, char**)>(symbol(handle, "startPLC"));
        stop = reinterpret_cast<void (*)()>(symbol(handle, "stopPLC"));
        tick = static_cast<volatile uint32_t*>(symbol(handle, "__tick"));
        ticktime = static_cast<uint64_t*>(symbol(handle, "common_ticktime__"));
        log_count = reinterpret_cast<uint32_t (*)(uint8_t)>(symbol(handle, "GetLogCount"));
        log_message = reinterpret_cast<decltype(log_message)>(symbol(handle, "GetLogMessage"));
        return start && stop && tick && ticktime && log_count && log_message;
    }
    uint32_t (*log_count)(uint8_t) = nullptr;
    uint32_t (*log_message)(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*,
                            uint32_t*) = nullptr;

    // The level-1 messages that start with `text` (the cycle monitor's overrun warnings, which
    // a loaded or instrumented machine may add, are level 1 too).
    uint32_t warnings_saying(const char* text) const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < log_count(1); ++i) {
            char buf[128] = {};
            uint32_t tick = 0, sec = 0, nsec = 0;
            log_message(1, i, buf, sizeof buf - 1, &tick, &sec, &nsec);
            n += std::strncmp(buf, text, std::strlen(text)) == 0 ? 1 : 0;
        }
        return n;
    }

    // Waits up to 10 s for n cycles after the current one.
    bool cycles(uint32_t n) const {
        const uint32_t from = read_shared(*tick);
        for (int i = 0; i < 1000 && read_shared(*tick) - from < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_shared(*tick) - from >= n;
    }
};

// Two copies of the module (the second from a copied file, so the loader maps it separately)
// run at once: the slow one, started first with a cycle an hour long, must see no cycle while
// the fast one, started after it with 20 ms cycles, runs. With one timer behind both, starting
// the fast module would re-arm the shared timer and the slow one would take some of its
// expiries.
TEST(ModuleLoadTest, TwoLoadedModulesKeepTheirOwnTimers) {
    testing_support::ScopedWorkDir dir;  // both copies save their retain files here
    const std::filesystem::path twin = dir.path() / ("twin_" + module_path().filename().string());
    std::error_code ec;
    std::filesystem::copy_file(module_path(), twin, ec);
    ASSERT_FALSE(ec) << "cannot copy " << module_path() << ": " << ec.message();

    ModuleCopy slow, fast;
    ASSERT_TRUE(slow.load(module_path().string())) << "cannot load " << module_path();
    ASSERT_TRUE(fast.load(twin.string())) << "cannot load " << twin;
    ASSERT_NE(slow.tick, fast.tick) << "the copy must be a module instance of its own";

    *slow.ticktime = 3600ULL * 1000000000ULL;
    *fast.ticktime = 20000000ULL;
    const uint32_t slow_before = read_shared(*slow.tick);
    const uint32_t fast_before = read_shared(*fast.tick);
    ASSERT_EQ(slow.start(0, nullptr), 0);
    ASSERT_EQ(fast.start(0, nullptr), 0);
    for (int i = 0; i < 200 && read_shared(*fast.tick) - fast_before < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const uint32_t fast_cycles = read_shared(*fast.tick) - fast_before;
    const uint32_t slow_cycles = read_shared(*slow.tick) - slow_before;
    fast.stop();
    slow.stop();

    EXPECT_GE(fast_cycles, 10u) << "the 20 ms module must keep cycling for 4 s";
    EXPECT_EQ(slow_cycles, 0u) << "the hour-long module must see no expiry of the other's timer";
    EXPECT_EQ(read_shared(*slow.tick) - slow_before, 1u)
        << "stopping runs the slow module's final cycle only";
    unload_module(fast.handle);
    unload_module(slow.handle);
}

// Unloading the module while its cycle thread runs, three times over. On Linux the destructor
// stops the thread as stopPLC would: the module is gone, no thread is left, and the final save
// is whole (the next load restores it without a warning). On Windows the running thread keeps
// the module loaded: it goes on cycling, a new load finds it running (a start returns 1), and
// the stop through that load ends the thread, which lets the module go.
TEST(ModuleLoadTest, UnloadingARunningModuleStopsItOrKeepsItLoaded) {
    testing_support::ScopedWorkDir dir;
    size_t threads_after_first = 0;  // counted after the first round: a sanitizer adds its own
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ModuleCopy m;
        ASSERT_TRUE(m.load(module_path().string())) << "cannot load " << module_path();
        *m.ticktime = 10000000;
        ASSERT_EQ(m.start(0, nullptr), 0);
        EXPECT_EQ(m.warnings_saying("RETAIN memory invalid"), round == 1 ? 1u : 0u)
            << "the retain warning: the previous round's final save was not whole";
        ASSERT_TRUE(m.cycles(3)) << "the module does not cycle";
        unload_module(m.handle);
#ifdef _WIN32
        ASSERT_TRUE(module_still_loaded()) << "unloaded under its running cycle thread";
        EXPECT_TRUE(m.cycles(3)) << "the module stopped cycling when it was freed";
        ModuleCopy again;
        ASSERT_TRUE(again.load(module_path().string()));
        ASSERT_EQ(again.tick, m.tick) << "a second copy instead of the loaded module";
        EXPECT_EQ(again.start(0, nullptr), 1) << "the module runs: a start must refuse";
        again.stop();
        unload_module(again.handle);
#endif
        EXPECT_FALSE(module_still_loaded()) << "the module is still loaded";
        EXPECT_TRUE(whole_retain_file(reference::read_file("retain_buffer_file"), {}, kDataSize));
#ifndef _WIN32
        if (round == 1) {
            threads_after_first = testing_support::task_ids().size();
        }
        EXPECT_EQ(testing_support::task_ids().size(), threads_after_first)
            << "a cycle thread outlived its module";
#endif
    }
    (void)threads_after_first;
}

// A process that ends with the module running, loaded or already freed, ends: no crash, no hang
// at exit. On Linux a child process leaves by exit(); the destructor stops the module, whose
// final save is then whole. On Windows the case ends this process with the module running: a
// hang at exit is the case's time-out.
TEST(ModuleLoadTest, ProcessEndsWithTheModuleRunning) {
    testing_support::ScopedWorkDir dir;
#ifdef _WIN32
    ModuleCopy m;
    ASSERT_TRUE(m.load(module_path().string()));
    *m.ticktime = 10000000;
    ASSERT_EQ(m.start(0, nullptr), 0);
    ASSERT_TRUE(m.cycles(3));
    unload_module(m.handle);
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ModuleCopy m;
        if (!m.load(module_path().string())) {
            _exit(3);
        }
        *m.ticktime = 10000000;
        if (m.start(0, nullptr) != 0 || !m.cycles(3)) {
            _exit(4);
        }
        std::exit(0);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the process did not end within 10 s of exit()";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The first cycle saved; only a final save at exit also turns that file into the backup.
    EXPECT_TRUE(whole_retain_file(reference::read_file("retain_buffer_file"), {}, kDataSize))
        << "no whole final save at exit";
    EXPECT_TRUE(whole_retain_file(reference::read_file("retain_buffer_file.bak"), {}, kDataSize))
        << "no final save at exit";
#endif
}

// A host thread waits inside one of the module's blocking calls (GetDebugData for a snapshot,
// PythonIterator for a request; the carried application takes no snapshot while debugging is
// off and queues no request, so both wait until the stop wakes them) when the host unloads the
// module: while it runs (on Linux the destructor stops it) or right after a stopPLC. The stop
// wakes the waiter, and the module's code must stay mapped until the waiter is back out of it.
// Each case runs 30 times; on Linux each run is a child process, so that a run that crashes is
// counted instead of ending the suite, on one processor with the waiter at idle priority, so
// that the waiter runs on only once the unloading thread pauses.
struct WaiterCase {
    const char* name;
    const char* call;  // "GetDebugData" or "PythonIterator"
    bool stop_first;   // stopPLC before the unload, else unload the running module
};

// The waiting thread: says it is about to call, then calls; returns the call's result.
struct Waiter {
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<long> tid{0};
    int (*get_debug_data)(uint32_t*, uint32_t*, void**) = nullptr;
    const char* (*python_iterator)(const char*, void**) = nullptr;

    void run() {
#ifndef _WIN32
        tid = static_cast<long>(syscall(SYS_gettid));
        // Runs only when nothing else of the process wants the processor: woken by the stop, it
        // leaves the module only once the unloading thread pauses.
        sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
#endif
        calling = true;
        if (get_debug_data != nullptr) {
            uint32_t tick = 0, size = 0;
            void* buffer = nullptr;
            get_debug_data(&tick, &size, &buffer);
        } else {
            void* id = nullptr;
            python_iterator(nullptr, &id);
        }
        returned = true;
    }
};

// True once the thread is asleep in the kernel (after `calling`, only the module's wait puts
// it there). On Windows a pause long enough for the call to reach its wait.
bool asleep_in_call(const Waiter& w) {
#ifdef _WIN32
    (void)w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
#else
    for (int i = 0; i < 1000; ++i) {
        if (w.calling.load()) {
            const std::string path = "/proc/self/task/" + std::to_string(w.tid.load()) + "/stat";
            std::ifstream in(path);
            const std::string stat((std::istreambuf_iterator<char>(in)), {});
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
#endif
}

// One run: load, start, a thread waiting inside the call, then the unload. 0 when the run went
// as it should; otherwise a number that names the step that failed.
int unload_with_a_waiter(const WaiterCase& c) {
#ifndef _WIN32
    // One processor for the whole process (the threads made from now on inherit it), so that the
    // waiter cannot leave the module on another one while this thread unloads it.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return 16;
    }
#endif
    ModuleCopy m;
    if (!m.load(module_path().string())) {
        return 10;
    }
    Waiter w;
    if (std::strcmp(c.call, "GetDebugData") == 0) {
        w.get_debug_data =
            reinterpret_cast<decltype(w.get_debug_data)>(symbol(m.handle, "GetDebugData"));
    } else {
        w.python_iterator =
            reinterpret_cast<decltype(w.python_iterator)>(symbol(m.handle, "PythonIterator"));
    }
    if (w.get_debug_data == nullptr && w.python_iterator == nullptr) {
        return 11;
    }
    *m.ticktime = 10000000;
    if (m.start(0, nullptr) != 0) {
        return 12;
    }
    std::thread waiter([&w] { w.run(); });
    if (!asleep_in_call(w) || w.returned.load()) {
        waiter.detach();
        return 13;
    }
    if (c.stop_first) {
        m.stop();
    }
    unload_module(m.handle);
#ifdef _WIN32
    if (!c.stop_first) {
        // The running cycle thread keeps the module loaded, and the waiter waits on; a stop
        // through a new load wakes it, and the last unload comes while it may still be inside.
        ModuleCopy again;
        if (!module_still_loaded() || !again.load(module_path().string())) {
            waiter.detach();
            return 14;
        }
        again.stop();
        unload_module(again.handle);
    }
#endif
    waiter.join();
    return module_still_loaded() ? 15 : 0;
}

class UnloadWithAWaiter : public ::testing::TestWithParam<WaiterCase> {};

TEST_P(UnloadWithAWaiter, EveryRunSurvives) {
    testing_support::ScopedWorkDir dir;
    constexpr int kRuns = 30;
    int survived = 0;
    std::string failures;
    for (int run = 0; run < kRuns; ++run) {
#ifdef _WIN32
        const int result = unload_with_a_waiter(GetParam());
        if (result == 0) {
            ++survived;
        } else {
            failures += " step " + std::to_string(result);
        }
#else
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(unload_with_a_waiter(GetParam()));
        }
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 3000 && done == 0; ++i) {  // 30 s
            done = waitpid(child, &status, WNOHANG);
            if (done == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            failures += " hang";
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++survived;
        } else if (WIFSIGNALED(status)) {
            failures += " signal " + std::to_string(WTERMSIG(status));
        } else {
            failures += " step " + std::to_string(WEXITSTATUS(status));
        }
#endif
    }
    EXPECT_EQ(survived, kRuns) << "runs that did not end well:" << failures;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnloadWithAWaiter,
    ::testing::Values(WaiterCase{"DebugWaiterRunning", "GetDebugData", false},
                      WaiterCase{"DebugWaiterStopped", "GetDebugData", true},
                      WaiterCase{"PythonWaiterRunning", "PythonIterator", false},
                      WaiterCase{"PythonWaiterStopped", "PythonIterator", true}),
    [](const ::testing::TestParamInfo<WaiterCase>& info) { return std::string(info.param.name); });

}  // namespace

#ifndef _WIN32
// Interposers: the module's calls bind to these first, as this executable exports them.
extern "C" int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) noexcept {
    static std::atomic<MutexInitFn> real{nullptr};
    if (real.load() == nullptr) {
        real = reinterpret_cast<MutexInitFn>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    }
    g_initialised.record(m);
    return real.load()(m, a);
}

extern "C" int pthread_mutex_destroy(pthread_mutex_t* m) noexcept {
    static std::atomic<MutexDestroyFn> real{nullptr};
    if (real.load() == nullptr) {
        real = reinterpret_cast<MutexDestroyFn>(dlsym(RTLD_NEXT, "pthread_mutex_destroy"));
    }
    g_destroyed.record(m);
    return real.load()(m);
}
#endif
