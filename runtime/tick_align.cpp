// tick_align.cpp - alignment of the cycle timer to an external periodic sync event.
//
// The host reports each event through align_tick: negative arguments measure the events' period
// against the wall clock, a ratio r >= 0 re-arms the cycle timer so that the event falls r
// percent into the cycle. Called on the host's control thread only; the cycle thread's stamp
// and tick are read through the runtime's atomic readers. A setting that the timer cannot keep
// usefully (a period below 1 ms or above 100 event periods, from a ratio far above 100 or a
// cycle stamp far from now) is not armed: the timer keeps its previous setting, and the log
// says so once.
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

constexpr int64_t kShortestPeriod = 1000000;  // 1 ms, the timer's own resolution

// True once the log has said that an alignment was out of range, until one is usable again.
bool out_of_range_reported = false;

// The 64-bit steps of the alignment, checked: false when a step leaves the range, which only a
// ratio or an interval far beyond any usable setting reaches.
bool add(int64_t a, int64_t b, int64_t* out) {
    return !__builtin_add_overflow(a, b, out);
}
bool sub(int64_t a, int64_t b, int64_t* out) {
    return !__builtin_sub_overflow(a, b, out);
}
// r percent of v, truncated toward zero.
bool percent(int64_t r, int64_t v, int64_t* out) {
    int64_t product = 0;
    if (__builtin_mul_overflow(r, v, &product)) {
        return false;
    }
    *out = product / 100;
    return true;
}

// The longest period, and the longest delay, that an alignment may arm: 100 event periods.
int64_t longest_setting() {
    return Tsync > INT64_MAX / 100 ? INT64_MAX : Tsync * 100;
}

// Arms the timer with what the alignment computed when the timer can keep it; otherwise keeps
// the previous setting, as for a calibration that measured nothing, and logs a level-1 message
// for the first of a run of such alignments. Without this a period below zero or beyond the
// timer's range would stop the cycles for weeks, and one below 1 ms would run them every
// millisecond.
void arm_if_usable(bool computed, int64_t delay, int64_t period) {
    if (computed && period >= kShortestPeriod && period <= longest_setting() &&
        delay <= longest_setting()) {
        out_of_range_reported = false;
        PLC_SetTimer(delay, static_cast<uint64_t>(period));
        return;
    }
    if (!out_of_range_reported) {
        out_of_range_reported = true;
        static const char kOutOfRange[] = "Tick alignment out of range - timer kept";
        LogMessage(1, kOutOfRange, sizeof kOutOfRange);
    }
}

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
        out_of_range_reported = false;
    }

    TimeValue now;
    PLC_GetTime(&now);
    const TimeValue cycle_start = read_current_time();
    const int64_t A = diff_ns(now, cycle_start);

    if (Nticks > 0) {
        // P = T + FreqCorr / Nticks; E = A - r P / 100; L = T + (E + FreqCorr) / Nticks.
        int64_t P = 0, share = 0, E = 0, late = 0, L = 0, delay = 0;
        const bool computed = add(T, FreqCorr / Nticks, &P) && percent(r, P, &share) &&
                              sub(A, share, &E) && add(E, FreqCorr, &late) &&
                              add(T, late / Nticks, &L) && sub(L, A, &delay);
        arm_if_usable(computed, delay, Nticks == 1 ? P : L);
    } else {
        uint32_t tick = current_tick();
        if (tick <= last_tick) {
            return;
        }
        last_tick = tick;
        // X = T + FreqCorr + A - r Tsync / 100.
        int64_t share = 0, X = 0, delay = 0;
        const bool computed = percent(r, Tsync, &share) && add(T, FreqCorr, &X) && add(X, A, &X) &&
                              sub(X, share, &X) && sub(X, A, &delay);
        arm_if_usable(computed, delay, X);
    }
}

}  // extern "C"
