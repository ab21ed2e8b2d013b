// web_view.cpp - the feed from the debug thread to the web server.
#include "web/web_view.h"

#include <algorithm>

namespace host {

namespace {

// How long the feed waits for a snapshot before it looks at its stop flag again.
constexpr auto kFeedWait = std::chrono::milliseconds(200);

}  // namespace

bool WebView::start(std::string& error) {
    if (!server_.serve(error)) {
        return false;
    }
    feeder_ = HostThread(kServerStack, [this] { feed(); });
    return true;
}

// Each snapshot newer than the last one fed, as soon as the debug thread has it. A feed that
// falls behind skips to the newest: the streams want the present, not every cycle. Only the
// rows the web view shows are fed (see web_view.h).
void WebView::feed() {
    std::shared_ptr<const Snapshot> seen;
    std::vector<const Row*> layout;
    std::vector<Bytes> entries;
    while (!stopping_.load()) {
        std::shared_ptr<const Snapshot> s = session_.debugger().wait_newer(seen.get(), kFeedWait);
        if (s == nullptr) {
            continue;
        }
        std::vector<const Row*> shown = session_.shown(View::Web);
        layout.clear();
        entries.clear();
        for (size_t i = 0; i < s->layout.size(); ++i) {
            if (std::find(shown.begin(), shown.end(), s->layout[i]) != shown.end()) {
                layout.push_back(s->layout[i]);
                entries.push_back(s->entries[i]);
            }
        }
        server_.on_snapshot(s->tick, s->stamp_ns, layout, entries, s->forced);
        seen = std::move(s);
    }
}

void WebView::stop() {
    stopping_.store(true);
    session_.debugger().release_waiters();
    if (feeder_.joinable()) {
        feeder_.join();
    }
    server_.stop();
}

bool WebView::cycle_figures(CycleFigures& out) {
    const Module& m = module_;
    return m.get_cycle_stats != nullptr && m.get_cycle_histograms != nullptr &&
           m.get_retain_stats != nullptr && m.get_cycle_stats(&out.stats) == 0 &&
           m.get_cycle_histograms(&out.histograms) == 0 && m.get_retain_stats(&out.saves) == 0;
}

}  // namespace host
