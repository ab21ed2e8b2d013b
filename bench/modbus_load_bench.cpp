// modbus_load_bench.cpp - Modbus clients for the benchmark, written with libmodbus's client:
// each thread is one connection that polls the coils and then the holding registers, either
// every interval (as an HMI does) or back to back (how fast one client can go), and times each
// request from its send to its answer.
//
//   bench_modbus_load --port P --clients N --interval-us I --seconds S --coils C --registers R
//
// Prints one JSON object: requests, errors, the rate and the latency spread in microseconds.
#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

struct Client {
    std::vector<int64_t> latency_ns;
    uint64_t errors = 0;
    std::string first_error;
};

void poll_loop(int port, int64_t interval_ns, int64_t end_ns, int coils, int registers, Client& c) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        c.errors = 1;
        c.first_error = modbus_strerror(errno);
        modbus_free(ctx);
        return;
    }
    std::vector<uint8_t> bits(static_cast<size_t>(coils));
    std::vector<uint16_t> regs(static_cast<size_t>(registers));
    int64_t next = bench::mono_ns();
    while (bench::mono_ns() < end_ns) {
        for (int kind = 0; kind < 2; ++kind) {
            int64_t t0 = bench::mono_ns();
            int rc = kind == 0 ? modbus_read_bits(ctx, 0, coils, bits.data())
                               : modbus_read_registers(ctx, 0, registers, regs.data());
            int64_t t1 = bench::mono_ns();
            if (rc < 0) {
                if (c.errors++ == 0) {
                    c.first_error = modbus_strerror(errno);
                }
                modbus_close(ctx);
                modbus_connect(ctx);
            } else {
                c.latency_ns.push_back(t1 - t0);
            }
        }
        if (interval_ns > 0) {
            next += interval_ns;
            int64_t wait = next - bench::mono_ns();
            if (wait > 0) {
                timespec ts{static_cast<time_t>(wait / 1000000000),
                            static_cast<long>(wait % 1000000000)};
                nanosleep(&ts, nullptr);
            }
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 1502, clients = 1, coils = 1, registers = 1;
    int64_t interval_us = 10000;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        long v = std::atol(argv[i + 1]);
        if (a == "--port") {
            port = static_cast<int>(v);
        } else if (a == "--clients") {
            clients = static_cast<int>(v);
        } else if (a == "--interval-us") {
            interval_us = v;
        } else if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--coils") {
            coils = static_cast<int>(v);
        } else if (a == "--registers") {
            registers = static_cast<int>(v);
        }
    }
    std::vector<Client> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const int64_t start = bench::mono_ns();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(poll_loop, port, interval_us * 1000, end, coils, registers,
                             std::ref(results[static_cast<size_t>(i)]));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double elapsed = static_cast<double>(bench::mono_ns() - start) / 1e9;
    std::vector<int64_t> all_us;
    uint64_t errors = 0;
    std::string first_error;
    for (const Client& c : results) {
        for (int64_t ns : c.latency_ns) {
            all_us.push_back(ns / 1000);
        }
        errors += c.errors;
        if (first_error.empty()) {
            first_error = c.first_error;
        }
    }
    bench::Json j(stdout);
    j.num("clients", clients);
    j.num("interval_us", static_cast<double>(interval_us));
    j.num("seconds", elapsed);
    j.num("requests", static_cast<double>(all_us.size()));
    j.num("errors", static_cast<double>(errors));
    j.str("first_error", first_error);
    j.num("rate", static_cast<double>(all_us.size()) / elapsed);
    j.spread("latency_us", bench::spread(all_us));
    return 0;
}
