// cycle_figures.h - how `metronome run` shows the module's cycle monitor, and how it gives the
// cycle thread a real-time class.
//
// The figures come from the module's GetCycleStats, read by any host thread without waiting for
// a cycle. --rt makes the thread that calls startPLC SCHED_FIFO for that call only: the module's
// cycle thread inherits the class of the thread that creates it, every thread the host creates
// afterwards the host's own SCHED_OTHER.
#ifndef METRONOME_HOST_CYCLE_FIGURES_H
#define METRONOME_HOST_CYCLE_FIGURES_H

#include <sched.h>

#include <string>
#include <vector>

#include "control_module.h"

namespace host {

// "period 1 ms, 12000 cycles, 3 overruns, lateness last/mean/max 12.1/15.0/210.4 us, exec
// last/mean/max 3.2/4.1/250.0 us": the summary's figures, also the live view's.
std::string cycle_figures(const CycleStats& s);

// The lateness histogram, one line per bucket that holds cycles ("  16-32 us  1234  10.3 %"),
// after a heading with the number of cycles measured.
std::vector<std::string> lateness_histogram(const CycleStats& s);

// What --rt could do for one startPLC call.
struct RealtimeStart {
    bool fifo = false;      // the calling thread runs SCHED_FIFO until end_realtime_start
    bool locked = false;    // mlockall(MCL_CURRENT | MCL_FUTURE) took effect
    bool on_fault = false;  // with MCL_ONFAULT: pages are locked as they are first touched
    int policy = SCHED_OTHER;
    sched_param saved{};  // the calling thread's class before
    std::string refused;  // one line when something was refused, else empty
};

// Locks the process's memory, faults in and locks the loaded image of the module that holds
// `module_code` (any of its functions), and makes the calling thread SCHED_FIFO at `priority`;
// what the process may not do is said in `refused`, and the run goes on without it. The cycle
// thread's stack is the module's to touch before its timer is armed.
RealtimeStart begin_realtime_start(int priority, const void* module_code);
// After startPLC: the calling thread gets its own class back.
void end_realtime_start(const RealtimeStart& rt);

}  // namespace host

#endif  // METRONOME_HOST_CYCLE_FIGURES_H
