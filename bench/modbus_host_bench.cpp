// modbus_host_bench.cpp - the host side of the Modbus benchmark: the bench module at 1 ms under
// the host's own debug thread, served either by the host's Modbus server or, for the reference,
// by a feed of every snapshot's register image on stdout that bench/modbus_reference_server.py
// serves with pymodbus. The module stamps each cycle on the monotonic clock (bench_stamps), so
// the cycle's lateness and the age of each value served are measured at better than the
// millisecond of the cycle stamp.
//
//   bench_modbus_host --module PATH --serve ours|feed --out DIR [--seconds S] [--period-us T]
//                     [--policy fifo|other]
//
// With fifo the cycle thread runs SCHED_FIFO 80 (it inherits the class of the thread that calls
// startPLC, which returns to SCHED_OTHER right after), as a real-time host runs it.
// With "ours" it prints "port N" once serving. It runs until SIGTERM (or S seconds), then writes
// DIR/stamps.txt ("origin O period T", then one stamp per line) and, with "ours", DIR/ages.txt
// (one age in ns per read).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "session/debug_thread.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "module/module.h"
#include "module/rows.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

struct Stamps {
    int64_t* stamps = nullptr;
    uint32_t* count = nullptr;
    uint32_t capacity = 16384;
    // The monotonic stamp of the n-th execution (1-based), or -1 when it has none.
    int64_t of_execution(uint32_t n) const {
        uint32_t have = std::atomic_ref<uint32_t>(*count).load(std::memory_order_acquire);
        return n >= 1 && n <= have && n <= capacity ? stamps[n - 1] : -1;
    }
};

// EXECUTIONS of a snapshot: the program's own count of its runs, the index of its stamp.
uint32_t executions_of(const host::Snapshot& s, const host::Row* row) {
    const host::Bytes* v = row != nullptr ? s.value_of(*row) : nullptr;
    if (v == nullptr || v->size() < 2) {
        return 0;
    }
    uint16_t n = 0;
    std::memcpy(&n, v->data(), 2);
    return n;
}

// The host's view of its debug thread, as in `metronome run`, which also times the age of the
// values of each read against the cycle's own stamp.
class TimedBackend : public host::ModbusBackend {
  public:
    TimedBackend(host::DebugThread& d, const Stamps& st, const host::Row* executions)
        : d_(d), st_(st), executions_(executions) {}
    bool read_latest(std::span<const host::Row* const> rows, std::vector<host::Bytes>& values,
                     int64_t& stamp_ns) override {
        std::shared_ptr<const host::Snapshot> s = d_.latest();
        if (!s) {
            return false;
        }
        values.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const host::Bytes* v = s->value_of(*rows[i]);
            if (v == nullptr) {
                return false;
            }
            values[i] = *v;
        }
        stamp_ns = s->stamp_ns;
        int64_t cycle = st_.of_execution(executions_of(*s, executions_));
        if (cycle > 0) {
            ages.push_back(bench::mono_ns() - cycle);
        }
        return true;
    }
    bool write_once(const host::Row& row, const host::Bytes& value, const std::string&) override {
        std::string error;
        return d_.write(row, value, error);
    }
    std::vector<int64_t> ages;  // the server thread's; read after it stopped

  private:
    host::DebugThread& d_;
    const Stamps& st_;
    const host::Row* executions_;
};

// One line per snapshot for the reference server: "S <stamp> C <coils> R <registers...>", the
// coils as 0/1 characters and the registers in decimal, encoded by the same map.
std::string image_line(const host::ModbusMap& map, const host::Snapshot& s, int64_t stamp) {
    std::string line = fmt::format("S {} C ", stamp);
    for (const host::ModbusEntry& e : map.coils) {
        const host::Bytes* v = s.value_of(*e.row);
        line += v != nullptr && host::encode_coil(*v) ? '1' : '0';
    }
    line += " R";
    std::vector<uint16_t> regs;
    for (const host::ModbusEntry& e : map.holding) {
        regs.assign(e.count, 0);
        if (const host::Bytes* v = s.value_of(*e.row); v != nullptr) {
            host::encode_registers(*e.row, host::WordOrder::Big, *v, regs);
        }
        for (uint16_t r : regs) {
            line += fmt::format(" {}", r);
        }
    }
    return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string module_path, serve = "ours", out_dir = ".", policy = "other";
    double seconds = 3600;
    int64_t period = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--module") {
            module_path = v;
        } else if (a == "--serve") {
            serve = v;
        } else if (a == "--out") {
            out_dir = v;
        } else if (a == "--seconds") {
            seconds = std::atof(v.c_str());
        } else if (a == "--policy") {
            policy = v;
        } else if (a == "--period-us") {
            period = std::atoll(v.c_str()) * 1000;
        }
    }
    host::Module m;
    host::RowList rows;
    std::string error;
    if (!host::load_module(module_path, m, error) ||
        !host::read_rows(host::rows_path_for(module_path), rows, error)) {
        std::fprintf(stderr, "bench_modbus_host: %s\n", error.c_str());
        return 2;
    }
    Stamps st;
    st.stamps = static_cast<int64_t*>(dlsym(m.handle, "bench_stamps"));
    st.count = static_cast<uint32_t*>(dlsym(m.handle, "bench_stamp_count"));
    auto set_timer = reinterpret_cast<decltype(&PLC_SetTimer)>(dlsym(m.handle, "PLC_SetTimer"));
    const host::Row* executions = rows.find("EXECUTIONS");
    if (st.stamps == nullptr || st.count == nullptr || set_timer == nullptr ||
        executions == nullptr) {
        std::fprintf(stderr, "bench_modbus_host: %s is not the bench module\n",
                     module_path.c_str());
        return 2;
    }
    host::ModbusMap map = host::default_modbus_map(rows);

    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);
    *m.common_ticktime = static_cast<uint64_t>(period);
    host::DebugThread debugger(m, rows);
    const std::string cycle_policy = bench::use_policy(policy, 80);
    const int started = m.start_plc(0, nullptr);
    bench::use_policy("other", 0);  // every other thread of the host stays SCHED_OTHER
    std::fprintf(stderr, "bench_modbus_host: cycle thread %s\n", cycle_policy.c_str());
    if (started != 0) {
        std::fprintf(stderr, "bench_modbus_host: startPLC failed\n");
        return 1;
    }
    // Arming the timer again between two clock reads fixes the origin of the ideal schedule.
    int64_t t0 = 0, t1 = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        t0 = bench::mono_ns();
        set_timer(period, static_cast<uint64_t>(period));
        t1 = bench::mono_ns();
        if (t1 - t0 < 5000) {
            break;
        }
    }
    const int64_t origin = t0 + (t1 - t0) / 2;
    debugger.begin(map.rows(), {});
    debugger.start();

    TimedBackend backend(debugger, st, executions);
    host::ModbusOptions options;
    options.port = "0";
    options.max_clients = 32;
    host::ModbusServer server(map, options);
    const bool ours = serve == "ours";
    while (!debugger.latest() && !g_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ours) {
        if (!server.listen(error)) {
            std::fprintf(stderr, "bench_modbus_host: %s\n", error.c_str());
            g_stop.store(true);
        } else {
            server.start(backend);
            std::printf("port %u\n", server.port());
            std::fflush(stdout);
        }
    }

    // The control thread's part: take the snapshots every 20 ms as `metronome run` does, or
    // feed the newest of them to the reference server every half millisecond.
    const int64_t end = bench::mono_ns() + static_cast<int64_t>(seconds * 1e9);
    std::vector<std::shared_ptr<const host::Snapshot>> snaps;
    while (!g_stop.load() && bench::mono_ns() < end) {
        snaps.clear();
        debugger.take(snaps);
        if (!ours && !snaps.empty()) {
            const host::Snapshot& s = *snaps.back();
            std::string line = image_line(map, s, st.of_execution(executions_of(s, executions)));
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
                std::fflush(stdout) != 0) {
                break;  // the reference server is gone
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(ours ? 20000 : 500));
    }
    server.stop();
    debugger.stop_changes();
    m.stop_plc();
    debugger.join();

    std::FILE* f = std::fopen((out_dir + "/stamps.txt").c_str(), "w");
    if (f == nullptr) {
        std::perror("bench_modbus_host: stamps.txt");
        return 1;
    }
    uint32_t n = std::min(*st.count, st.capacity);
    std::fprintf(f, "origin %lld period %lld\n", static_cast<long long>(origin),
                 static_cast<long long>(period));
    for (uint32_t i = 0; i < n; ++i) {
        std::fprintf(f, "%lld\n", static_cast<long long>(st.stamps[i]));
    }
    std::fclose(f);
    if (ours) {
        f = std::fopen((out_dir + "/ages.txt").c_str(), "w");
        for (int64_t a : backend.ages) {
            std::fprintf(f, "%lld\n", static_cast<long long>(a));
        }
        std::fclose(f);
    }
    host::unload_module(m);
    return 0;
}
