// web_view.cpp - the feed from the debug thread to the web server.
#include "web/web_view.h"

namespace host {

namespace {

// How long the feed waits for a snapshot before it looks at its stop flag again.
constexpr auto kFeedWait = std::chrono::milliseconds(200);

}  // namespace

bool WebView::start(std::string& error) {
    if (!server_.serve(error)) {
        return false;
    }
    feeder_ = std::thread([this] { feed(); });
    return true;
}

// Each snapshot newer than the last one fed, as soon as the debug thread has it. A feed that
// falls behind skips to the newest: the streams want the present, not every cycle.
void WebView::feed() {
    std::shared_ptr<const Snapshot> seen;
    while (!stopping_.load()) {
        std::shared_ptr<const Snapshot> s = debugger_.wait_newer(seen.get(), kFeedWait);
        if (s == nullptr) {
            continue;
        }
        server_.on_snapshot(s->tick, s->stamp_ns, s->layout, s->entries, s->forced);
        seen = std::move(s);
    }
}

void WebView::stop() {
    stopping_.store(true);
    if (feeder_.joinable()) {
        feeder_.join();
    }
    server_.stop();
}

bool WebView::cycle_figures(CycleFigures& out) {
    CycleStats s{};
    if (get_cycle_stats_ == nullptr || get_cycle_stats_(&s) != 0) {
        return false;
    }
    out.cycles = s.cycles;
    out.overruns = s.overruns;
    out.lateness_max_ns = static_cast<int64_t>(s.lateness_max_ns);
    out.lateness_mean_ns = static_cast<int64_t>(s.lateness_mean_ns);
    out.exec_max_ns = static_cast<int64_t>(s.exec_max_ns);
    out.exec_mean_ns = static_cast<int64_t>(s.exec_mean_ns);
    return true;
}

}  // namespace host
