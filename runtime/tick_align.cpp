// tick_align.cpp - alignment of the cycle timer to an external periodic sync event.
//
// The host reports each event through align_tick: negative arguments measure the events' period
// against the wall clock, a ratio r >= 0 re-arms the cycle timer so that the event falls r
// percent into the cycle. Called on the host's control thread only; the cycle thread's stamp
// and tick are read through the runtime's atomic readers.
#include <cstdint>

#include "control_module.h"
#include "runtime_internal.h"

namespace {

int32_t calibration_count = -1;
TimeValue cal_begin = {0, 0};
int64_t Tsync = 0;
int32_t Nticks = 0;
int64_t FreqCorr = 0;
uint32_t last_tick = 0;

// a - b in nanoseconds. The seconds are subtracted modulo 2^32, so that two stamps on either
// side of the wrap of the 32-bit seconds (2038-01-19 03:14:08 read as signed) are as far apart
// as they are in time.
int64_t diff_ns(const TimeValue& a, const TimeValue& b) {
    const int32_t seconds =
        static_cast<int32_t>(static_cast<uint32_t>(a.tv_sec) - static_cast<uint32_t>(b.tv_sec));
    return static_cast<int64_t>(seconds) * 1000000000LL +
           (static_cast<int64_t>(a.tv_nsec) - b.tv_nsec);
}

}  // namespace

extern "C" {

// Locks the cycle timer to an external periodic event: negative arguments calibrate, an
// argument r >= 0 re-arms the timer so that the event falls r percent into the reference period.
CM_EXTERN void align_tick(int32_t sync_align_ratio) {
    if (sync_align_ratio < 0) {
        if (calibration_count == -1 || calibration_count == -2) {
            PLC_GetTime(&cal_begin);
            calibration_count = 0;
        } else {
            ++calibration_count;
        }
        return;
    }
    if (calibration_count == -1) {
        return;
    }
    const uint64_t period = common_ticktime__;
    if (period == 0 || period > static_cast<uint64_t>(INT64_MAX)) {
        return;  // not started: there is no cycle period to align
    }
    const int64_t T = static_cast<int64_t>(period);
    const int64_t r = sync_align_ratio;

    if (calibration_count >= 0) {
        TimeValue now;
        PLC_GetTime(&now);
        int64_t measured = diff_ns(now, cal_begin) / (static_cast<int64_t>(calibration_count) + 1);
        if (measured <= 0) {
            // Finished within one clock step, or the clock went back: the measurement means
            // nothing. Keep the previous calibration, if any, and leave the timer as it runs.
            calibration_count = Tsync > 0 ? -2 : -1;
            return;
        }
        Tsync = measured;
        int64_t n = Tsync / T;
        Nticks = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
        FreqCorr = Nticks > 0 ? Tsync % T : Tsync - (T % Tsync);
        calibration_count = -2;
    }

    TimeValue now;
    PLC_GetTime(&now);
    const TimeValue cycle_start = read_current_time();
    const int64_t A = diff_ns(now, cycle_start);

    if (Nticks > 0) {
        const int64_t P = T + FreqCorr / Nticks;
        const int64_t E = A - (r * P) / 100;
        const int64_t L = T + (E + FreqCorr) / Nticks;
        PLC_SetTimer(L - A, static_cast<uint64_t>(Nticks == 1 ? P : L));
    } else {
        uint32_t tick = current_tick();
        if (tick <= last_tick) {
            return;
        }
        last_tick = tick;
        const int64_t X = T + FreqCorr + A - (r * Tsync) / 100;
        PLC_SetTimer(X - A, static_cast<uint64_t>(X));
    }
}

}  // extern "C"
