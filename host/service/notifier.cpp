// notifier.cpp - sd_notify messages from the control loop.
#include "service/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "session/cycle_figures.h"

namespace host {

namespace {

constexpr auto kStatusEvery = std::chrono::seconds(1);

}  // namespace

ServiceNotifier::ServiceNotifier(StatsCall stats) : stats_(stats) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && socket[0] != '\0';
    uint64_t usec = 0;
    if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog_ = std::chrono::microseconds(usec);
    }
}

void ServiceNotifier::send(const std::string& message) {
    // A failed send is not retried: the manager's own time-outs tell what was missed.
    sd_notify(0, message.c_str());
}

void ServiceNotifier::poll(Clock::time_point now) {
    if (!active_) {
        return;
    }
    CycleStats s{};
    stats_(&s);
    if (!ready_) {
        if (s.cycles == 0) {
            return;
        }
        ready_ = true;
        cycles_at_ping_ = s.cycles;
        last_ping_ = now;
        last_status_ = now;
        send("READY=1\nSTATUS=running: " + cycle_figures(s) +
             (watchdog_.count() > 0 ? "\nWATCHDOG=1" : ""));
        return;
    }
    std::string message;
    if (now - last_status_ >= kStatusEvery) {
        last_status_ = now;
        message = "STATUS=running: " + cycle_figures(s);
    }
    // A ping is due half an interval after the last one, and is sent once the cycle count has
    // moved on since then; while it stands still, none is sent.
    if (watchdog_.count() > 0 && now - last_ping_ >= watchdog_ / 2 && s.cycles > cycles_at_ping_) {
        cycles_at_ping_ = s.cycles;
        last_ping_ = now;
        message += message.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
    }
    if (!message.empty()) {
        send(message);
    }
}

void ServiceNotifier::stopping() {
    if (active_) {
        send("STOPPING=1\nSTATUS=stopping: final cycle and retain save");
    }
}

void ServiceNotifier::stopped() {
    if (!active_) {
        return;
    }
    CycleStats s{};
    stats_(&s);
    send("STATUS=stopped, final retain save written: " + cycle_figures(s));
}

}  // namespace host
