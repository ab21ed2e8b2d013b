// windows_timer_test.cpp - the cycle timer of the DLL, as the DLL calls Windows: its imports of
// CreateWaitableTimerExW, CreateWaitableTimerA, timeBeginPeriod and timeEndPeriod are pointed at
// recorders that pass each call on, or refuse it as a system without the high-resolution timer
// (before Windows 10 1803) does. So the test sees which timer each start takes, that the 1 ms
// system timer resolution is raised only for the standard timer, and that every raise is ended:
// at the stop, and at once when the start fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "control_module.h"
#include "test_support.h"
#include "win32_imports.h"

namespace {

using testing_support::read_shared;
using testing_support::redirect_import;

constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

using CreateExFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
using CreateFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
using PeriodFn = MMRESULT(WINAPI*)(UINT);

struct Recorder {
    CreateExFn create_ex = nullptr;
    CreateFn create = nullptr;
    PeriodFn begin = nullptr;
    PeriodFn end = nullptr;
    bool refuse_high_resolution = false;
    bool refuse_standard = false;
    std::atomic<int> high_resolution_created{0};
    std::atomic<int> standard_created{0};
    std::atomic<int> begins{0};
    std::atomic<int> ends{0};
    DWORD last_flags = 0;
    DWORD last_access = 0;
    LPCWSTR last_name = L"none";
};
Recorder g;

HANDLE WINAPI recording_create_ex(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags,
                                  DWORD access) {
    g.last_flags = flags;
    g.last_access = access;
    g.last_name = name;
    if (g.refuse_high_resolution && (flags & kHighResolution) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE h = g.create_ex(sa, name, flags, access);
    if (h != nullptr && (flags & kHighResolution) != 0) {
        ++g.high_resolution_created;
    }
    return h;
}

HANDLE WINAPI recording_create(LPSECURITY_ATTRIBUTES sa, BOOL manual, LPCSTR name) {
    if (g.refuse_standard) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = g.create(sa, manual, name);
    if (h != nullptr) {
        ++g.standard_created;
    }
    return h;
}

MMRESULT WINAPI recording_begin(UINT ms) {
    EXPECT_EQ(ms, 1u) << "timeBeginPeriod asked for " << ms << " ms";
    ++g.begins;
    return g.begin(ms);
}

MMRESULT WINAPI recording_end(UINT ms) {
    EXPECT_EQ(ms, 1u) << "timeEndPeriod ended " << ms << " ms";
    ++g.ends;
    return g.end(ms);
}

// The module's exports this test drives.
struct Module {
    HMODULE dll = nullptr;
    int(CM_CALL* start)(int, char**) = nullptr;
    void(CM_CALL* stop)() = nullptr;
    volatile uint32_t* tick = nullptr;
    uint64_t* ticktime = nullptr;
};

// Loads the module and points its timer imports at the recorders; false when it lacks one.
bool load_recorded(Module& m) {
    m.dll = LoadLibraryA(METRONOME_MODULE_FILE);
    if (m.dll == nullptr) {
        return false;
    }
    m.start = reinterpret_cast<int(CM_CALL*)(int, char**)>(
        reinterpret_cast<void*>(GetProcAddress(m.dll, "startPLC")));
    m.stop = reinterpret_cast<void(CM_CALL*)()>(
        reinterpret_cast<void*>(GetProcAddress(m.dll, "stopPLC")));
    m.tick = reinterpret_cast<volatile uint32_t*>(GetProcAddress(m.dll, "__tick"));
    m.ticktime = reinterpret_cast<uint64_t*>(GetProcAddress(m.dll, "common_ticktime__"));
    g.create_ex = reinterpret_cast<CreateExFn>(
        redirect_import(m.dll, "kernel32.dll", "CreateWaitableTimerExW",
                        reinterpret_cast<void*>(&recording_create_ex)));
    g.create = reinterpret_cast<CreateFn>(redirect_import(
        m.dll, "kernel32.dll", "CreateWaitableTimerA", reinterpret_cast<void*>(&recording_create)));
    g.begin = reinterpret_cast<PeriodFn>(redirect_import(
        m.dll, "winmm.dll", "timeBeginPeriod", reinterpret_cast<void*>(&recording_begin)));
    g.end = reinterpret_cast<PeriodFn>(redirect_import(m.dll, "winmm.dll", "timeEndPeriod",
                                                       reinterpret_cast<void*>(&recording_end)));
    return m.start && m.stop && m.tick && m.ticktime && g.create_ex && g.create && g.begin && g.end;
}

struct TimerCase {
    const char* name;
    bool refuse_high_resolution;
    bool refuse_standard;
    bool starts;                 // startPLC returns 0
    int high_resolution_timers;  // per start
    int standard_timers;         // per start
    int raised_while_running;    // timeBeginPeriod requests outstanding between start and stop
};

class TimerChoiceTest : public ::testing::TestWithParam<TimerCase> {};

// Three starts and stops: each takes the timer of its case, cycles run on it when it started,
// and no resolution request outlives a stop or a failed start.
TEST_P(TimerChoiceTest, EachStartTakesItsTimerAndEndsWhatItRaised) {
    const TimerCase& c = GetParam();
    testing_support::ScopedWorkDir dir;  // the retain files of the carried application
    g.refuse_high_resolution = c.refuse_high_resolution;
    g.refuse_standard = c.refuse_standard;
    Module m;
    ASSERT_TRUE(load_recorded(m))
        << "the module must import CreateWaitableTimerExW, CreateWaitableTimerA, timeBeginPeriod "
           "and timeEndPeriod by name";
    *m.ticktime = 5000000;  // 5 ms
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const uint32_t tick0 = read_shared(*m.tick);
        ASSERT_EQ(m.start(0, nullptr), c.starts ? 0 : 1);
        EXPECT_EQ(g.begins - g.ends, c.raised_while_running)
            << "requests outstanding while started";
        if (c.starts) {
            bool cycled = false;
            for (int i = 0; i < 3000 && !cycled; ++i) {
                cycled = read_shared(*m.tick) - tick0 >= 3;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(cycled) << "no 3 cycles of 5 ms within 3 s";
        }
        m.stop();
        EXPECT_EQ(g.begins.load(), g.ends.load()) << "a timeBeginPeriod outlived the stop";
        EXPECT_EQ(g.high_resolution_created.load(), round * c.high_resolution_timers);
        EXPECT_EQ(g.standard_created.load(), round * c.standard_timers);
    }
    EXPECT_EQ(g.begins.load(), kRounds * c.raised_while_running);
    EXPECT_EQ(g.last_flags & kHighResolution, kHighResolution)
        << "the high-resolution timer is asked for first";
    EXPECT_EQ(g.last_access, static_cast<DWORD>(TIMER_ALL_ACCESS));
    EXPECT_EQ(g.last_name, nullptr) << "the timer is unnamed";
    FreeLibrary(m.dll);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerChoiceTest,
    ::testing::Values(TimerCase{"HighResolutionTimer", false, false, true, 1, 0, 0},
                      TimerCase{"StandardTimerWithoutHighResolution", true, false, true, 0, 1, 1},
                      TimerCase{"NoTimerAtAll", true, true, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

}  // namespace
