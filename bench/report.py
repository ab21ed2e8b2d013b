#!/usr/bin/env python3
"""Turns the figures that scripts/bench.sh collected into the Markdown report.

    report.py RESULTS_DIR                  print the report
    report.py RESULTS_DIR --splice FILE    replace the block between the figure markers of FILE

Every target is judged here from the figures of one run, each against the reference measured in
that same run; nothing is asserted, a missed target is reported as missed.
"""
import json
import os
import platform
import re
import sys

BEGIN = "<!-- bench:figures:begin -->"
END = "<!-- bench:figures:end -->"


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def us(ns):
    return f"{ns / 1000:.1f}"


def verdict(ok):
    return "met" if ok else "**missed**"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def machine(res):
    run = dict(l.split("=", 1) for l in read_text(os.path.join(res, "run.txt")).split("\n") if "=" in l)
    cpuinfo = read_text("/proc/cpuinfo")
    model = re.search(r"model name\s*:\s*(.*)", cpuinfo)
    virt = "yes (KVM or other hypervisor)" if re.search(r"\bhypervisor\b", cpuinfo) else "no"
    libc = " ".join(platform.libc_ver())
    lines = [
        "## Machine and run",
        "",
        table(["", ""], [
            ["CPU", model.group(1) if model else platform.processor()],
            ["cores", os.cpu_count()],
            ["virtual machine", virt],
            ["kernel", f"{platform.system()} {platform.release()}"],
            ["C library", libc],
            ["command", "`make bench` (runs `scripts/bench.sh`)"],
            ["scheduling class of every timed thread",
             f"SCHED_{run.get('policy', '?').upper()} {run.get('priority', '')}".strip()],
            ["load average at start / end", f"{run.get('load_start', '?')} / {run.get('load_end', '?')}"],
        ]),
        "",
        "Linux only: timing under Wine says nothing about Windows, so no figure here is from Wine.",
    ]
    try:
        load = float(run.get("load_start", "0").split()[0])
    except ValueError:
        load = 0.0
    if load > (os.cpu_count() or 1) / 4:
        lines += ["", f"**The machine was busy when the run started (load {load:.1f} on "
                  f"{os.cpu_count()} cores):** lateness, skipped cycles and the multi-thread "
                  "figures then show the load more than the code. `BENCH_WAIT_IDLE=600 make "
                  "bench` waits for an idle machine first."]
    return lines, run


def cyclictest_hist(path):
    """Latency histogram of cyclictest (1 us buckets) -> spread in ns, or None."""
    text = read_text(path)
    if not text:
        return None
    buckets = []
    overflows = 0
    for line in text.splitlines():
        m = re.match(r"^(\d+)\s+(\d+)$", line.strip())
        if m and int(m.group(2)):
            buckets.append((int(m.group(1)), int(m.group(2))))
        o = re.match(r"# Histogram Overflows:\s*(\d+)", line)
        if o:
            overflows = int(o.group(1))
        mx = re.match(r"# Max Latencies:\s*(\d+)", line)
        if mx:
            max_us = int(mx.group(1))
    total = sum(c for _, c in buckets) + overflows
    if total == 0:
        return None

    def rank(q):
        target = q * total
        seen = 0
        for b, c in buckets:
            seen += c
            if seen > target:
                return b * 1000.0
        return max_us * 1000.0

    return {"n": total, "p50": rank(0.5), "p99": rank(0.99), "p999": rank(0.999),
            "max": max_us * 1000.0, "overflows": overflows}


def cycles(res):
    d = load_json(os.path.join(res, "cycle.json"))
    lines = ["", "## 1. Cycle punctuality", ""]
    if not d:
        return lines + ["(no figures: bench_cycle did not run)"], []
    lines += [
        "Lateness of each cycle against its ideal schedule (origin + k x T, the origin being the "
        "moment the timer was armed), as the bench application's program stamps "
        "CLOCK_MONOTONIC at the start of its body, beside a reference loop on a thread of the same "
        "class sleeping to absolute deadlines (clock_nanosleep, TIMER_ABSTIME) and beside "
        "cyclictest with the same interval and class. Bare loops of the platform layer's former "
        "waits (a periodic timerfd polled with an eventfd, then read; a condition variable on "
        "CLOCK_MONOTONIC), ppoll on an eventfd to the same deadlines, and the platform's present "
        "wait (the reference's clock_nanosleep, made in two, to 200 us before the due time and "
        "then to it, when the due time is more than 2 ms away) tell the wake-up mechanism from "
        "the module's own path. The loops run in alternating "
        "blocks within one process, cyclictest after them. The mean period is the least-squares "
        "slope of the stamps; drift is its deviation from T.",
        "",
    ]
    targets = []
    for key, r in d["runs"].items():
        T = r["period_ns"]
        m, ref = r["module"], r["reference"]
        ct = cyclictest_hist(os.path.join(res, f"cyclictest_{key}.hist"))
        rows = []
        tfd = r.get("timerfd_loop")
        named = [("module (bench app)", m), ("reference loop (clock_nanosleep)", ref)]
        if tfd:
            named.append(("bare timerfd + poll loop", tfd))
        for loop_key, loop_name in (("condvar_loop", "condition variable, absolute deadline"),
                                    ("ppoll_loop", "ppoll on an eventfd, absolute deadline"),
                                    ("two_stage_loop", "the platform's wait, bare (two-stage "
                                     "clock_nanosleep)")):
            if r.get(loop_key):
                named.append((loop_name, r[loop_key]))
        for name, x in named:
            l = x["lateness_ns"]
            rows.append([name, int(x["cycles"]), us(l["p50"]), us(l["p99"]), us(l["p999"]),
                         us(l["max"]), int(x["skipped"]),
                         f"{x['mean_period_ns'] / 1e6:.6f} ms", f"{x['drift_ppm']:+.1f}"])
        if ct:
            rows.append(["cyclictest", ct["n"], us(ct["p50"]), us(ct["p99"]), us(ct["p999"]),
                         us(ct["max"]), f"({ct['overflows']} over 20 ms)", "-", "-"])
        lines += [f"### T = {key}", "",
                  table(["", "cycles", "p50 us", "p99 us", "p99.9 us", "max us", "skipped",
                         "mean period", "drift ppm"], rows), ""]
        ml, rl = m["lateness_ns"], ref["lateness_ns"]
        ratio = ml["p99"] / rl["p99"] if rl["p99"] else float("inf")
        extra = f"; cyclictest p50 {us(ct['p50'])} us, p99 {us(ct['p99'])} us" if ct else ""
        split = ""
        tw = r.get("two_stage_loop")
        if tw:
            wl = tw["lateness_ns"]
            split = (f" Of the p50 difference, {wl['p50'] - rl['p50']:+.0f} ns lie between the "
                     f"platform's wait done bare and the reference's single sleep, and "
                     f"{ml['p50'] - wl['p50']:+.0f} ns between that bare loop and the module's "
                     f"cycle up to the program's first statement.")
        lines += [f"Module against the reference loop: p50 {ml['p50'] - rl['p50']:+.0f} ns, "
                  f"p99 x {ratio:.2f}{extra}.{split} Cycle thread class: {m['thread_policy']}; "
                  f"reference threads: {ref['thread_policy']}; the module's timer was armed "
                  f"within {m['arm_bracket_max_ns'] / 1000:.1f} us.", ""]
        targets += [
            [f"{key}: p50 lateness <= reference p50 + 10 us",
             f"{us(ml['p50'])} us vs {us(rl['p50'])} + 10 us", verdict(ml["p50"] <= rl["p50"] + 10000)],
            [f"{key}: p99 lateness <= 1.5 x reference p99",
             f"{us(ml['p99'])} us vs 1.5 x {us(rl['p99'])} us", verdict(ml["p99"] <= 1.5 * rl["p99"])],
            [f"{key}: mean period within 0.01 % of T",
             f"{m['drift_ppm']:+.1f} ppm (limit 100)", verdict(abs(m["drift_ppm"]) <= 100)],
            [f"{key}: no skipped cycle", f"{int(m['skipped'])} skipped", verdict(m["skipped"] == 0)],
        ]
    mon = load_json(os.path.join(res, "monitor.json"))
    if mon:
        on, miss, clk = mon["on_time_ns"], mon["one_missed_ns"], mon["two_clock_reads_ns"]
        lines += ["The cycle monitor's own cost per cycle (its two steps called as the cycle "
                  "thread calls them, blocks of 1000, p50 / p99 of the blocks): "
                  f"{on['p50']:.0f} / {on['p99']:.0f} ns on time, {miss['p50']:.0f} / "
                  f"{miss['p99']:.0f} ns with a period missed before every cycle; of it, the two "
                  f"monotonic clock reads {clk['p50']:.0f} ns.", ""]
    return lines, targets


def log(res):
    d = load_json(os.path.join(res, "log.json"))
    lines = ["", "## 2. Message log", ""]
    if not d:
        return lines + ["(no figures: bench_log_compare did not run)"], []
    rate = {}
    reps = {}  # (base, threads) -> items_per_second of each repetition, in order
    for b in d["benchmarks"]:
        name = b["run_name"] if "run_name" in b else b["name"]
        base = name.split("/")[0]
        threads = int(b.get("threads", 1))
        if b.get("run_type") == "iteration":
            reps.setdefault((base, threads), []).append(b["items_per_second"])
        if b.get("aggregate_name") != "median":
            continue
        rate[(base, threads)] = b

    def ratio_range(a, b, t):
        # The ratio of a to b repetition by repetition (they take turns within one run).
        xs, ys = reps.get((a, t), []), reps.get((b, t), [])
        r = [x / y for x, y in zip(xs, ys) if y]
        return f"{min(r):.2f}-{max(r):.2f}" if r else "-"

    lines += [
        "One 64-byte message per call at one level, all threads into the same ring; medians of "
        "three repetitions. ns/message is per thread (threads / total rate). spdlog: the same "
        "preformatted text through `logger.info` into `ringbuffer_sink_mt` holding as many "
        "entries as our 16 KiB ring holds records. Floor: one CLOCK_REALTIME read, a mutex around "
        "the 64-bit cursor update, copies of 64 + 20 bytes into a 16 KiB ring. Former: the same "
        "append with the reservation the module made before, through `AtomicCompareExchange64` "
        "(a compare-exchange under the `Atomic64CS` lock). The ranges are the ratios repetition "
        "by repetition.",
        "",
    ]
    rows = []
    targets = []
    for t in (1, 2, 4, 8):
        ours = rate.get(("BM_LogMessage", t))
        spd = rate.get(("BM_Spdlog_Ringbuffer", t))
        flo = rate.get(("BM_Floor", t))
        if not (ours and spd and flo):
            continue
        o, s, f = ours["items_per_second"], spd["items_per_second"], flo["items_per_second"]
        former = rate.get(("BM_LogMessage_Atomic64CS", t))
        fo = former["items_per_second"] if former else 0
        rows.append([t, f"{t / o * 1e9:.0f}", f"{o / 1e6:.2f}",
                     f"{fo / 1e6:.2f}" if fo else "-", f"{t / s * 1e9:.0f}", f"{s / 1e6:.2f}",
                     f"{t / f * 1e9:.0f}", f"{f / 1e6:.2f}", f"{f / o:.2f}",
                     f"{o / s:.2f} ({ratio_range('BM_LogMessage', 'BM_Spdlog_Ringbuffer', t)})"])
        if t == 1:
            targets.append(["LogMessage within 1.3 x the floor, one thread",
                            f"{f / o:.2f} x ({1e9 / o:.0f} ns vs {1e9 / f:.0f} ns)", verdict(f / o <= 1.3)])
        targets.append([f"LogMessage >= 3 x spdlog's throughput, {t} thread{'s' if t > 1 else ''}",
                        f"{o / s:.2f} x (repetitions "
                        f"{ratio_range('BM_LogMessage', 'BM_Spdlog_Ringbuffer', t)})",
                        verdict(o / s >= 3)])
    lines += [table(["threads", "LogMessage ns/msg", "M msg/s", "former M msg/s", "spdlog ns/msg",
                     "M msg/s", "floor ns/msg", "M msg/s", "LogMessage / floor (time)",
                     "LogMessage / spdlog (throughput, range)"], rows), ""]
    w = load_json(os.path.join(res, "log_wait.json"))
    if w:
        def rounds(key):
            return [r["wait_ns"] for r in w[key].values()]
        ours, former = rounds("log_message"), rounds("atomic64cs")
        def span(xs, field):
            v = [x[field] for x in xs]
            return f"{us(min(v))}-{us(max(v))}"
        lines += [
            f"A {w['logger_policy'].upper()} thread logs one 64-byte message a millisecond "
            f"({int(w['samples'])} calls a round, each timed) while {int(w['flooders'])} "
            "SCHED_OTHER threads log flat out into the same level; the rounds of the two appends "
            f"take turns. Ranges over {len(ours)} rounds, in microseconds:",
            "",
            table(["append", "p50 us", "p99 us", "max us"],
                  [["LogMessage (hardware compare-exchange)", span(ours, "p50"), span(ours, "p99"),
                    span(ours, "max")],
                   ["former (through AtomicCompareExchange64)", span(former, "p50"),
                    span(former, "p99"), span(former, "max")]]),
            "",
        ]
        worst = max(x["max"] for x in ours)
        targets.append([f"FIFO logger's worst wait under the {int(w['flooders'])}-thread flood "
                        "below 50 us", f"{us(worst)} us (former: up to "
                        f"{us(max(x['max'] for x in former))} us)", verdict(worst < 50000)])
    reads = []
    for base, label in (("BM_GetLogMessage_Newest", "newest record"),
                        ("BM_GetLogMessage_Oldest", "oldest record still held")):
        b = rate.get((base, 1))
        if b:
            walked = b.get("records_walked")
            reads.append([label, f"{1e9 / b['items_per_second']:.0f}",
                          int(walked) if walked else 1])
    if reads:
        lines += ["GetLogMessage of a 64-byte record (one thread):", "",
                  table(["record", "ns/read", "records walked"], reads), ""]
    return lines, targets


def publish(res):
    tb = load_json(os.path.join(res, "publish.json"))
    mo = load_json(os.path.join(res, "publish_module.json"))
    lines = ["", "## 3. Debug publication and retain save", ""]
    if not (tb or mo):
        return lines + ["(no figures: bench_publish did not run)"], []
    src = mo or tb
    lines += [
        f"`__publish_debug` of the carried application ({int(src['rows'])} rows, "
        f"{int(src['retain_bytes'])} retained bytes) called directly, "
        "each call timed with two CLOCK_MONOTONIC reads (their pair cost, "
        f"p50 {src['clock_pair_ns']['p50']:.0f} ns, is included). The shared module is what "
        "production runs; the testable build (platform table in between) can steer the clock so "
        "that every call saves the retain file.",
        "",
    ]
    names = [("debugger_off", "debugger off"), ("no_row_traced", "debugger on, no row traced"),
             ("all_rows_traced", "debugger on, all rows traced"),
             ("save_debugger_off", "retain save, debugger off"),
             ("save_all_rows_traced", "retain save, all rows traced")]
    rows = []
    for key, label in names:
        a = mo.get(key) if mo else None
        b = tb.get(key) if tb else None

        def cell(x):
            return f"{x['p50']:.0f} / {x['p99']:.0f}" if x else "-"
        rows.append([label, cell(a), cell(b)])
    lines += [table(["case", "shared module p50 / p99 ns", "testable build p50 / p99 ns"], rows), ""]
    targets = []
    if mo:
        a, n = mo["all_rows_traced"], mo["no_row_traced"]
        targets.append(["__publish_debug, all rows traced, under 2 us (p50; p99 shown)",
                        f"{a['p50']:.0f} ns (p99 {a['p99']:.0f} ns)", verdict(a["p50"] < 2000)])
        targets.append(["__publish_debug, no row traced, under 300 ns (p50; p99 shown)",
                        f"{n['p50']:.0f} ns (p99 {n['p99']:.0f} ns); debugger off "
                        f"{mo['debugger_off']['p50']:.0f} ns", verdict(n["p50"] < 300)])
    return lines, targets


def python(res):
    d = load_json(os.path.join(res, "python.json"))
    lines = ["", "## 4. Python round trip", ""]
    if not d:
        return lines + ["(no figures: bench_python did not run)"], []
    hist = ", ".join(f"{k} cycle{'s' if k != '1' else ''}: {int(v)}"
                     for k, v in sorted(d["round_trip_cycles"].items(), key=lambda kv: int(kv[0])))
    c = d["iterator_cpu_ns"]
    lines += [
        f"The bench application's PYTHON_EVAL re-sends as soon as each reply is collected; a host "
        f"thread (SCHED_OTHER) answers each request at once without evaluating anything. Over "
        f"{int(d['cycles'])} cycles of 1 ms: {int(d['round_trips'])} round trips, from the cycle "
        f"that queued the request to the one that collected the reply: {hist} (mean "
        f"{d['mean_round_trip_cycles']:.2f}).",
        "",
        table(["host side", "p50 us", "p99 us", "max us"],
              [["CPU time of one PythonIterator call (hands back the result, takes the next "
                "request)", us(c["p50"]), us(c["p99"]), us(c["max"])]] +
              ([["reference: CPU time of one bare blocking wait and wake-up (condition "
                 "variable, signalled once a millisecond by a thread of the cycle's class)",
                 us(d["reference_wait_cpu_ns"]["p50"]), us(d["reference_wait_cpu_ns"]["p99"]),
                 us(d["reference_wait_cpu_ns"]["max"])]] if "reference_wait_cpu_ns" in d else []) +
              [["of each figure, the two CPU clock reads", us(d["cpu_pair_ns"]["p50"]),
                us(d["cpu_pair_ns"]["p99"]), "-"]]),
        "",
    ]
    if "blocks_per_exchange" in d:
        ref = d.get("reference_wait_cpu_ns")
        ratio = f" ({c['p50'] / ref['p50']:.1f} x the bare wait)" if ref and ref["p50"] else ""
        lines += [f"The host thread blocked {d['blocks_per_exchange']:.2f} times per exchange"
                  f"{ratio}.", ""]
    targets = [["PythonIterator exchange, host side, under 10 us (p50 CPU time)",
                f"{us(c['p50'])} us", verdict(c["p50"] < 10000)],
               ["round trip with a host that answers at once: the next cycle",
                f"mean {d['mean_round_trip_cycles']:.2f} cycles",
                verdict(abs(d["mean_round_trip_cycles"] - 1) < 0.05)]]
    return lines, targets


def footprint(res):
    lines = ["", "## 5. Footprint", ""]
    targets = []
    size = read_text(os.path.join(res, "size_module.txt"))
    secs = {}
    for line in size.splitlines():
        m = re.match(r"^(\.\S+)\s+(\d+)\s+\d+", line)
        if m:
            secs[m.group(1)] = int(m.group(2))
    if secs:
        writable = [".data", ".bss", ".data.rel.ro", ".got", ".got.plt", ".init_array",
                    ".fini_array", ".dynamic", ".tm_clone_table"]
        rw = sum(secs.get(s, 0) for s in writable)
        lines += ["Static memory of libcontrol_module.so (`size -A`):", "",
                  table(["section", "bytes"],
                        [[s, secs.get(s, 0)] for s in (".text", ".rodata", ".data", ".bss")] +
                        [["all writable sections", rw]]), ""]
    f = load_json(os.path.join(res, "footprint.json"))
    if f:
        sites = "; ".join(f"{n} x {s}" for s, n in f["sites"].items()) or "none"
        lines += [f"Heap allocations of the whole process over {int(f['cycles'])} cycles of 1 ms of "
                  f"the carried module, all {int(f['rows_traced'])} rows traced and "
                  f"{int(f['snapshots'])} snapshots collected by a host thread, the retain file "
                  f"saved once a second: **{int(f['allocations'])} allocations, "
                  f"{int(f['bytes'])} bytes**. Where they come from: {sites}.", ""]
        targets.append(["no heap allocation during 10000 cycles",
                        f"{int(f['allocations'])} allocations", verdict(f["allocations"] == 0)])
    rss = read_text(os.path.join(res, "metronome_rss.txt"))
    base = read_text(os.path.join(res, "sleep_rss.txt"))
    if rss:
        def kb(text, key):
            m = re.search(key + r":\s*(\d+) kB", text)
            return int(m.group(1)) if m else 0
        lines += [table(["process", "VmHWM kB", "VmRSS kB"],
                        [["`metronome run` (Release build), after 4.5 s",
                          kb(rss, "VmHWM"), kb(rss, "VmRSS")],
                         ["`sleep 5` (any process)", kb(base, "VmHWM"), kb(base, "VmRSS")]]), ""]
    return lines, targets


def save_cycle(res):
    d = load_json(os.path.join(res, "save_cycle.json"))
    lines = ["", "## 9. Cycle cost at a retain save", ""]
    if not d:
        return lines + ["(no figures: bench_save_cycle did not run)"], []
    runs = [d[f"run{k + 1}"] for k in range(int(d["runs"]))]
    lines += [
        f"Whole cycles (`PLC_timer_notify`) of the counter module ({int(d['retain_bytes'])} "
        f"retained bytes, changed in every cycle) run by the harness every 1 ms to absolute "
        f"deadlines, {int(d['cycles_per_run'])} cycles a run, {len(runs)} runs; the module saves on "
        "the first cycle more than a second after its previous save, and the retain writer writes "
        "the file beside the cycles on the real disk. Each cycle timed with two CLOCK_MONOTONIC "
        f"reads (pair p50 {d['clock_pair_ns']['p50']:.0f} ns, included).",
        "",
    ]
    rows = []
    for k, r in enumerate(runs):
        o, sv = r["ordinary_ns"], r["save_ns"]
        rows.append([f"run {k + 1}", int(o["n"]), f"{us(o['p50'])} / {us(o['p99'])} / {us(o['max'])}",
                     int(sv["n"]), f"{us(sv['p50'])} / {us(sv['p99'])} / {us(sv['max'])}"])
    lines += [table(["run", "ordinary cycles", "p50 / p99 / max us", "save cycles",
                     "p50 / p99 / max us"], rows), ""]
    op50 = sorted(r["ordinary_ns"]["p50"] for r in runs)
    sp50 = sorted(r["save_ns"]["p50"] for r in runs if r["save_ns"]["n"] > 0)
    targets = []
    if sp50:
        extra = sp50[len(sp50) // 2] - op50[len(op50) // 2]
        targets.append(["a save cycle at 1 ms, under 10 us more than an ordinary cycle (p50, "
                        "median of the runs; their spread shown)",
                        f"save {us(sp50[0])}-{us(sp50[-1])} us against ordinary "
                        f"{us(op50[0])}-{us(op50[-1])} us", verdict(extra < 10000)])
    return lines, targets


def main():
    res = sys.argv[1]
    out, run = machine(res)
    all_targets = []
    for part in (cycles, log, publish, python, footprint, save_cycle):
        lines, targets = part(res)
        out += lines
        all_targets += targets
    out += ["", "## Targets", "", table(["target", "figure", ""], all_targets)]
    text = "\n".join(out) + "\n"
    if len(sys.argv) > 3 and sys.argv[2] == "--splice":
        path = sys.argv[3]
        doc = read_text(path)
        if BEGIN in doc and END in doc:
            head, rest = doc.split(BEGIN, 1)
            _, tail = rest.split(END, 1)
            doc = head + BEGIN + "\n" + text + END + tail
        else:
            doc += "\n" + BEGIN + "\n" + text + END + "\n"
        with open(path, "w") as f:
            f.write(doc)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
