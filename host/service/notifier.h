// notifier.h - `metronome run` under a service manager: readiness, status and a watchdog that
// follows the module's cycle, through libsystemd's sd_notify.
//
// When the manager passes a notification socket (NOTIFY_SOCKET), the control thread tells it:
//   READY=1      once the module's first cycle has run (the cycle monitor counts one);
//   STATUS=...   the cycle monitor's figures (cycles, overruns, lateness), at most once a second;
//   WATCHDOG=1   when the watchdog is on (WATCHDOG_USEC): at half its interval, and only while
//                the cycle monitor's count advances, so a cycle thread that has stalled (or a
//                control thread that no longer polls) lets the interval run out and the manager
//                restarts the service;
//   STOPPING=1   on the way out, before the final cycle and its save;
//   STATUS=...   after the stop, the final figures and that the final save is written.
// Nothing is sent without a socket. The calls are made from the control thread, never from the
// cycle thread, and wait for nothing but a datagram's send.
#ifndef METRONOME_HOST_SERVICE_NOTIFIER_H
#define METRONOME_HOST_SERVICE_NOTIFIER_H

#include <chrono>
#include <cstdint>
#include <string>

#include "control_module.h"

namespace host {

class ServiceNotifier {
  public:
    using Clock = std::chrono::steady_clock;
    using StatsCall = int (*)(CycleStats*);

    // Reads the manager's settings from the environment through libsystemd.
    explicit ServiceNotifier(StatsCall stats);

    // True when a notification socket was given.
    bool active() const { return active_; }
    // The watchdog's interval, zero when it is off.
    std::chrono::microseconds watchdog_interval() const { return watchdog_; }

    // From the control loop, every few tens of milliseconds.
    void poll(Clock::time_point now);
    // Before stopPLC.
    void stopping();
    // After stopPLC returned: the final cycle ran and saved.
    void stopped();

  private:
    void send(const std::string& message);

    StatsCall stats_;
    bool active_ = false;
    bool ready_ = false;
    std::chrono::microseconds watchdog_{0};
    uint64_t cycles_at_ping_ = 0;
    Clock::time_point last_ping_{};
    Clock::time_point last_status_{};
};

}  // namespace host

#endif  // METRONOME_HOST_SERVICE_NOTIFIER_H
