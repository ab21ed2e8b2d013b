#!/usr/bin/env python3
"""Turns the figures that the benchmark scripts collected into the Markdown of docs/benchmarks.md.

    report.py RESULTS_DIR                  print every block whose figures are there
    report.py RESULTS_DIR --splice FILE    replace each such block of FILE between its markers

RESULTS_DIR holds what scripts/bench.sh leaves (run1/, run2/, ... one per run, and size_module.txt),
and what scripts/bench-docs.sh adds: load/ (scripts/bench-load.sh), metronome_run.md
(scripts/bench-run.sh), modbus_other.md and modbus_fifo.md (scripts/bench-modbus.sh) and
web_view.md. Each block of the document sits between `<!-- bench:NAME:begin -->` and
`<!-- bench:NAME:end -->`; a block whose figures are missing is left as it is, and the text
outside the markers is never touched, so sections written by hand stay where they are.

Every figure is given run by run, in the order of the runs, beside the reference measured in the
same run. A target is judged in each run against that run's reference; it is met when it holds in
every run, and otherwise reported as not met with the figures of each run. Nothing is asserted.
"""
import glob
import json
import os
import platform
import re
import sys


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


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def runs_of(values, fmt):
    """The figure of every run, in order: '1.2, 1.4, 1.3'; '-' for a run without it."""
    return ", ".join("-" if v is None else fmt(v) for v in values) if values else "-"


def judged(oks):
    """The verdict over the runs: met only when the target held in every run."""
    oks = [bool(x) for x in oks]
    if oks and all(oks):
        return f"met in {len(oks)} of {len(oks)} runs"
    return f"**not met** (held in {sum(oks)} of {len(oks)} runs)"


def run_info(res):
    return dict(l.split("=", 1) for l in read_text(os.path.join(res, "run.txt")).split("\n")
                if "=" in l)


def machine_table(extra_rows):
    cpuinfo = read_text("/proc/cpuinfo")
    model = re.search(r"model name\s*:\s*(.*)", cpuinfo)
    virt = "yes (KVM or other hypervisor)" if re.search(r"\bhypervisor\b", cpuinfo) else "no"
    return table(["", ""], [
        ["CPU", model.group(1) if model else platform.processor()],
        ["processors", os.cpu_count()],
        ["virtual machine", virt],
        ["kernel", f"{platform.system()} {platform.release()}"],
        ["C library", " ".join(platform.libc_ver())],
    ] + extra_rows)


def runs_table(infos):
    rows = [[f"run {i + 1}", r.get("date", "?"), r.get("load_start", "?"), r.get("load_end", "?")]
            for i, r in enumerate(infos)]
    return table(["run", "started (UTC)", "load average at start (1, 5, 15 min)",
                  "load average at end"], rows)


# ---- make bench: run1/ ... runN/ ---------------------------------------------------------------

def cyclictest_hist(path):
    """Latency histogram of cyclictest (1 us buckets) -> spread in ns, or None."""
    text = read_text(path)
    if not text:
        return None
    buckets = []
    overflows = 0
    max_us = 0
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
        seen = 0
        for b, c in buckets:
            seen += c
            if seen > q * total:
                return b * 1000.0
        return max_us * 1000.0

    return {"n": total, "p50": rank(0.5), "p99": rank(0.99), "p999": rank(0.999),
            "max": max_us * 1000.0, "overflows": overflows}


LOOPS = (("module", "module (bench app)"),
         ("reference", "reference: clock_nanosleep to absolute deadlines"),
         ("two_stage_loop", "the platform's wait, bare (two-stage clock_nanosleep)"),
         ("condvar_loop", "bare condition variable, absolute deadline (a former wait)"),
         ("timerfd_loop", "bare periodic timerfd + poll (the wait before it)"),
         ("ppoll_loop", "bare ppoll on an eventfd, absolute deadline"))


def cycle_tables(docs, keys, with_cyclictest=None):
    """Tables of the cycle's lateness, one per period, every loop run by run.
    docs: the bench_cycle JSON of each run. Returns lines and, per period, the module's and the
    reference's lateness spreads of each run."""
    lines, per_key = [], {}
    for key in keys:
        present = [d["runs"].get(key) if d else None for d in docs]
        if not any(present):
            continue
        rows = []
        for loop, label in LOOPS:
            xs = [r.get(loop) if r else None for r in present]
            if not any(xs):
                continue

            def f(field, fmt=lambda v: us(v)):
                return runs_of([x["lateness_ns"][field] if x else None for x in xs], fmt)
            rows.append([label, runs_of([x["cycles"] if x else None for x in xs],
                                        lambda v: f"{v:.0f}"),
                         f("p50"), f("p99"), f("max"),
                         runs_of([x["skipped"] if x else None for x in xs], lambda v: f"{v:.0f}"),
                         runs_of([x["drift_ppm"] if x else None for x in xs],
                                 lambda v: f"{v:+.1f}")])
        if with_cyclictest:
            cts = [cyclictest_hist(p) for p in with_cyclictest(key)]
            if any(cts):
                rows.append(["cyclictest (same interval and class, after the loops)",
                             runs_of([c["n"] if c else None for c in cts], lambda v: f"{v}"),
                             runs_of([c["p50"] if c else None for c in cts], us),
                             runs_of([c["p99"] if c else None for c in cts], us),
                             runs_of([c["max"] if c else None for c in cts], us),
                             runs_of([c["overflows"] if c else None for c in cts],
                                     lambda v: f"{v} over 20 ms"), "-"])
        lines += [f"T = {key}:", "",
                  table(["loop", "cycles", "p50 us", "p99 us", "max us", "skipped",
                         "drift ppm"], rows), ""]
        mods = [r["module"] if r and "module" in r else None for r in present]
        refs = [r["reference"] if r and "reference" in r else None for r in present]
        per_key[key] = (mods, refs)
        classes = sorted({m["thread_policy"] for m in mods if m})
        ref_classes = sorted({x["thread_policy"] for x in refs if x})
        lines += [f"Module against the reference, run by run: p50 "
                  + runs_of([m["lateness_ns"]["p50"] - x["lateness_ns"]["p50"] if m and x else None
                             for m, x in zip(mods, refs)], lambda v: f"{v / 1000:+.1f} us")
                  + "; p99 x "
                  + runs_of([m["lateness_ns"]["p99"] / x["lateness_ns"]["p99"]
                             if m and x and x["lateness_ns"]["p99"] else None
                             for m, x in zip(mods, refs)], lambda v: f"{v:.2f}")
                  + f". The cycle thread ran {', '.join(classes) or '?'} (as the kernel reports "
                  f"the thread that ran the cycles), the reference threads "
                  f"{', '.join(ref_classes) or '?'}.", ""]
    return lines, per_key


def section_cycles(runs):
    docs = [load_json(os.path.join(r, "cycle.json")) for r in runs]
    lines = ["### 1. Cycle punctuality", ""]
    if not any(docs):
        return lines + ["(no figures: bench_cycle did not run)", ""], []
    lines += [
        "Lateness of each cycle against its ideal schedule (origin + k x T), as the bench "
        "application's program stamps CLOCK_MONOTONIC at the start of its body, beside loops "
        "on threads of the same class in alternating blocks of the same process: the reference "
        "sleeping to absolute deadlines with clock_nanosleep(TIMER_ABSTIME), the platform's wait "
        "done bare, and bare loops of other ways to wait. cyclictest runs after them with the "
        "same interval and class. Each cell gives the runs in order.",
        "",
    ]
    out, per_key = cycle_tables(docs, ("1ms", "100ms"),
                                lambda key: [os.path.join(r, f"cyclictest_{key}.hist")
                                             for r in runs])
    lines += out
    targets = []
    for key, (mods, refs) in per_key.items():
        pairs = [(m["lateness_ns"], x["lateness_ns"]) for m, x in zip(mods, refs) if m and x]
        targets += [
            [f"{key}: p50 lateness <= reference p50 + 10 us",
             runs_of([(m["p50"], x["p50"]) for m, x in pairs],
                     lambda v: f"{us(v[0])} vs {us(v[1])}"),
             judged([m["p50"] <= x["p50"] + 10000 for m, x in pairs])],
            [f"{key}: p99 lateness <= 1.5 x reference p99",
             runs_of([(m["p99"], x["p99"]) for m, x in pairs],
                     lambda v: f"{us(v[0])} vs {us(v[1])}"),
             judged([m["p99"] <= 1.5 * x["p99"] for m, x in pairs])],
            [f"{key}: mean period within 0.01 % of T",
             runs_of([m["drift_ppm"] for m in mods if m], lambda v: f"{v:+.1f} ppm"),
             judged([abs(m["drift_ppm"]) <= 100 for m in mods if m])],
            [f"{key}: no skipped cycle (the reference's beside)",
             runs_of([(m["skipped"], x["skipped"]) for m, x in zip(mods, refs) if m and x],
                     lambda v: f"{v[0]:.0f} ({v[1]:.0f})"),
             judged([m["skipped"] == 0 for m in mods if m])],
        ]
    mons = [load_json(os.path.join(r, "monitor.json")) for r in runs]
    if any(mons):
        lines += ["The cycle monitor's own cost per cycle (`bench_monitor`: its two steps called "
                  "as the cycle thread calls them, p50 of blocks of 1000), run by run: on time "
                  + runs_of([m["on_time_ns"]["p50"] if m else None for m in mons],
                            lambda v: f"{v:.0f}") + " ns; with a period missed before every "
                  "cycle " + runs_of([m["one_missed_ns"]["p50"] if m else None for m in mons],
                                     lambda v: f"{v:.0f}") + " ns; of it, the two monotonic "
                  "clock reads " + runs_of([m["two_clock_reads_ns"]["p50"] if m else None
                                            for m in mons], lambda v: f"{v:.0f}") + " ns.", ""]
    return lines, targets


def log_rates(doc):
    """(benchmark, threads) -> the median rate and the rate of each repetition."""
    med, reps = {}, {}
    for b in doc.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        key = (name.split("/")[0], int(b.get("threads", 1)))
        if b.get("run_type") == "iteration":
            reps.setdefault(key, []).append(b["items_per_second"])
        elif b.get("aggregate_name") == "median":
            med[key] = b["items_per_second"]
    return med, reps


def section_log(runs):
    docs = [load_json(os.path.join(r, "log.json")) for r in runs]
    lines = ["### 2. Message log", ""]
    if not any(docs):
        return lines + ["(no figures: bench_log_compare did not run)", ""], []
    rates = [log_rates(d) if d else ({}, {}) for d in docs]
    nrep = max((len(v) for _, reps in rates for v in reps.values()), default=0)
    lines += [
        "One 64-byte message per call at one level, all threads into the same ring. Each run is "
        f"one process in which the cases take turns in random order, {nrep} repetitions each; "
        "a run's figure is the median of its repetitions, and each cell gives the runs in "
        "order, in millions of messages a second of all threads together. The one-ring "
        "reference is the bound of the design (one ring shared by every writer of a level): a "
        "compare-exchange of the 64-bit cursor and the copies of the message and its trailer, "
        "no clock read; beside it the same with the one wall-clock read a record's stamp needs. "
        "spdlog logs the same preformatted text through `logger.info` into its "
        "`ringbuffer_sink_mt`; the former append reserves through `AtomicCompareExchange64`.",
        "",
    ]
    names = (("BM_LogMessage", "LogMessage"), ("BM_OneRing", "one-ring reference (no clock)"),
             ("BM_OneRing_Clock", "one ring + the clock read"),
             ("BM_Spdlog_Ringbuffer", "spdlog ringbuffer_sink_mt"),
             ("BM_LogMessage_Atomic64CS", "former append (AtomicCompareExchange64)"),
             ("BM_Floor", "floor: clock read, mutex, copies"))
    rows, targets = [], []
    for t in (1, 2, 4, 8):
        for base, label in names:
            xs = [m.get((base, t)) for m, _ in rates]
            if any(xs):
                rows.append([t, label, runs_of(xs, lambda v: f"{v / 1e6:.2f}")])
        ours = [m.get(("BM_LogMessage", t)) for m, _ in rates]
        ring = [m.get(("BM_OneRing", t)) for m, _ in rates]
        spd = [m.get(("BM_Spdlog_Ringbuffer", t)) for m, _ in rates]
        pairs = [(o, r) for o, r in zip(ours, ring) if o and r]
        if pairs:
            rows.append([t, "**LogMessage / one-ring reference**",
                         runs_of([o / r for o, r in pairs], lambda v: f"**{v:.2f}**")])
            targets.append([f"LogMessage within 10 % of the one-ring reference, {t} "
                            f"thread{'s' if t > 1 else ''} (rate ratio, run by run)",
                            runs_of([o / r for o, r in pairs], lambda v: f"{v:.2f}"),
                            judged([o >= 0.9 * r for o, r in pairs])])
        sp = [(o, s) for o, s in zip(ours, spd) if o and s]
        if sp:
            rows.append([t, "LogMessage / spdlog", runs_of([o / s for o, s in sp],
                                                           lambda v: f"{v:.2f}")])
    lines += [table(["threads", "append", "M messages/s, run by run"], rows), ""]
    waits = [load_json(os.path.join(r, "log_wait.json")) for r in runs]
    if any(waits):
        w0 = next(w for w in waits if w)

        def worst(w, key, field):
            return max(r["wait_ns"][field] for r in w[key].values()) if w else None
        lines += [
            f"A real-time logger's waits (`bench_log_wait`): a {w0['logger_policy'].upper()} "
            f"thread logs one 64-byte message a millisecond ({int(w0['samples'])} calls a round, "
            f"each timed) while {int(w0['flooders'])} SCHED_OTHER threads log flat out into the "
            f"same level; {len(w0['log_message'])} rounds of each append a run, taking turns. "
            "The worst of a run's rounds, run by run:",
            "",
            table(["append", "p50 us", "p99 us", "max us"],
                  [[label] + [runs_of([worst(w, key, f) for w in waits], us)
                              for f in ("p50", "p99", "max")]
                   for key, label in (("log_message", "LogMessage"),
                                      ("atomic64cs", "former (through AtomicCompareExchange64)"))]),
            "",
        ]
        targets.append([f"FIFO logger's worst wait under the {int(w0['flooders'])}-thread flood "
                        "below 50 us", runs_of([worst(w, "log_message", "max") for w in waits],
                                               lambda v: f"{us(v)} us"),
                        judged([worst(w, "log_message", "max") < 50000 for w in waits if w])])
    reads = []
    for base, label in (("BM_GetLogMessage_Newest", "newest record"),
                        ("BM_GetLogMessage_Oldest", "oldest record still held (a walk back over "
                         "the whole ring)")):
        xs = [m.get((base, 1)) for m, _ in rates]
        if any(xs):
            reads.append([label, runs_of(xs, lambda v: f"{1e9 / v:.0f}")])
    if reads:
        lines += ["GetLogMessage of a 64-byte record, one thread:", "",
                  table(["record", "ns a read, run by run"], reads), ""]
    return lines, targets


def section_publish(runs):
    mods = [load_json(os.path.join(r, "publish_module.json")) for r in runs]
    tbs = [load_json(os.path.join(r, "publish.json")) for r in runs]
    lines = ["### 3. Debug publication and retain save", ""]
    if not (any(mods) or any(tbs)):
        return lines + ["(no figures: bench_publish did not run)", ""], []
    src = next(x for x in mods + tbs if x)
    lines += [
        f"`__publish_debug` of the carried application ({int(src['rows'])} rows, "
        f"{int(src['retain_bytes'])} retained bytes) called directly, each call timed with two "
        f"CLOCK_MONOTONIC reads (their pair, p50 {src['clock_pair_ns']['p50']:.0f} ns, "
        "included). The shared module is what production runs; the testable build (platform "
        "table in between) steers the clock so that every call saves the retain file. p50 / p99 "
        "in ns, run by run:",
        "",
    ]
    names = (("debugger_off", "debugger off"), ("no_row_traced", "debugger on, no row traced"),
             ("all_rows_traced", "debugger on, all rows traced"),
             ("save_debugger_off", "retain save, debugger off"),
             ("save_all_rows_traced", "retain save, all rows traced"))

    def cell(docs, key):
        xs = [d.get(key) if d else None for d in docs]
        return runs_of(xs, lambda v: f"{v['p50']:.0f} / {v['p99']:.0f}") if any(xs) else "-"
    lines += [table(["case", "shared module", "testable build"],
                    [[label, cell(mods, k), cell(tbs, k)] for k, label in names]), ""]
    targets = []
    ms = [m for m in mods if m]
    if ms:
        targets.append(["__publish_debug, all rows traced, under 2 us (p50)",
                        runs_of([m["all_rows_traced"]["p50"] for m in ms], lambda v: f"{v:.0f} ns"),
                        judged([m["all_rows_traced"]["p50"] < 2000 for m in ms])])
        targets.append(["__publish_debug, no row traced, under 300 ns (p50)",
                        runs_of([m["no_row_traced"]["p50"] for m in ms], lambda v: f"{v:.0f} ns"),
                        judged([m["no_row_traced"]["p50"] < 300 for m in ms])])
    return lines, targets


def section_python(runs):
    docs = [load_json(os.path.join(r, "python.json")) for r in runs]
    lines = ["### 4. Python round trip", ""]
    ds = [d for d in docs if d]
    if not ds:
        return lines + ["(no figures: bench_python did not run)", ""], []
    lines += [
        "The bench application's PYTHON_EVAL re-sends as soon as each reply is collected; a host "
        "thread (SCHED_OTHER) answers each request at once without evaluating anything. CPU "
        "time of the host thread, in microseconds, run by run:",
        "",
        table(["host side", "p50 us", "p99 us", "max us"],
              [["one PythonIterator call (hands back the result, takes the next request)"] +
               [runs_of([d["iterator_cpu_ns"][f] for d in ds], us) for f in ("p50", "p99", "max")],
               ["reference: one bare blocking wait and wake-up (condition variable, signalled "
                "once a millisecond by a thread of the cycle's class)"] +
               [runs_of([d["reference_wait_cpu_ns"][f] for d in ds], us)
                for f in ("p50", "p99", "max")],
               ["of each figure, the two CPU clock reads",
                runs_of([d["cpu_pair_ns"]["p50"] for d in ds], us), "-", "-"]]),
        "",
        "Round trips, from the cycle that queued the request to the one that collected the reply "
        "(mean cycles, run by run): "
        + runs_of([d["mean_round_trip_cycles"] for d in ds], lambda v: f"{v:.2f}")
        + "; the host thread blocked "
        + runs_of([d.get("blocks_per_exchange") for d in ds], lambda v: f"{v:.2f}")
        + " times an exchange.",
        "",
    ]
    targets = [["PythonIterator exchange, host side, under 10 us (p50 CPU time; the bare "
                "wait's beside)",
                runs_of([(d["iterator_cpu_ns"]["p50"], d["reference_wait_cpu_ns"]["p50"])
                         for d in ds], lambda v: f"{us(v[0])} ({us(v[1])}) us"),
                judged([d["iterator_cpu_ns"]["p50"] < 10000 for d in ds])],
               ["round trip with a host that answers at once: the next cycle",
                runs_of([d["mean_round_trip_cycles"] for d in ds], lambda v: f"{v:.2f} cycles"),
                judged([abs(d["mean_round_trip_cycles"] - 1) < 0.05 for d in ds])]]
    return lines, targets


def section_footprint(res, runs):
    lines = ["### 5. Footprint", ""]
    targets = []
    secs = {}
    for line in read_text(os.path.join(res, "size_module.txt")).splitlines():
        m = re.match(r"^(\.\S+)\s+(\d+)\s+\d+", line)
        if m:
            secs[m.group(1)] = int(m.group(2))
    if secs:
        writable = [".data", ".bss", ".data.rel.ro", ".got", ".got.plt", ".init_array",
                    ".fini_array", ".dynamic", ".tm_clone_table"]
        rw = sum(secs.get(s, 0) for s in writable)
        lines += ["Static memory of the Release build's libcontrol_module.so (`size -A`, the same "
                  "file in every run):", "",
                  table(["section", "bytes"],
                        [[s, secs.get(s, 0)] for s in (".text", ".rodata", ".data", ".bss")] +
                        [["all writable sections", rw]]), ""]
    fs = [load_json(os.path.join(r, "footprint.json")) for r in runs]
    fs = [f for f in fs if f]
    if fs:
        sites = sorted({s for f in fs for s in f["sites"]}) or ["none"]
        lines += [f"Heap allocations of the whole process over {int(fs[0]['cycles'])} cycles of "
                  f"1 ms of the carried module, all {int(fs[0]['rows_traced'])} rows traced and "
                  "each snapshot collected by a host thread, the retain file saved once a "
                  "second, run by run: **"
                  + runs_of([f["allocations"] for f in fs], lambda v: f"{v:.0f}")
                  + " allocations** (" + runs_of([f["bytes"] for f in fs], lambda v: f"{v:.0f}")
                  + " bytes). Where they come from: " + "; ".join(sites) + ".", ""]
        targets.append(["no heap allocation during 10000 cycles",
                        runs_of([f["allocations"] for f in fs], lambda v: f"{v:.0f}"),
                        judged([f["allocations"] == 0 for f in fs])])

    def kb(text, key):
        m = re.search(key + r":\s*(\d+) kB", text)
        return int(m.group(1)) if m else None
    rss = [read_text(os.path.join(r, "metronome_rss.txt")) for r in runs]
    base = [read_text(os.path.join(r, "sleep_rss.txt")) for r in runs]
    if any(rss):
        lines += ["Resident size, kB, run by run:", "",
                  table(["process", "VmHWM", "VmRSS"],
                        [["`metronome run --press 1 --for 5s` (Release), after 4.5 s",
                          runs_of([kb(t, "VmHWM") for t in rss], str),
                          runs_of([kb(t, "VmRSS") for t in rss], str)],
                         ["`sleep 5` (what any process costs)",
                          runs_of([kb(t, "VmHWM") for t in base], str),
                          runs_of([kb(t, "VmRSS") for t in base], str)]]), ""]
    return lines, targets


def section_save_cycle(runs):
    docs = [load_json(os.path.join(r, "save_cycle.json")) for r in runs]
    ds = [d["run1"] for d in docs if d and "run1" in d]
    lines = ["### 6. Cycle cost at a retain save", ""]
    if not ds:
        return lines + ["(no figures: bench_save_cycle did not run)", ""], []
    d0 = next(d for d in docs if d)
    lines += [
        f"Whole cycles (`PLC_timer_notify`) of the counter module ({int(d0['retain_bytes'])} "
        "retained bytes, changed in every cycle) run by the harness every 1 ms to absolute "
        f"deadlines, {int(d0['cycles_per_run'])} cycles a run; the module saves on the first cycle "
        "more than a second after its previous save, and the retain writer writes the file "
        "beside the cycles on the real disk. Each cycle timed with two CLOCK_MONOTONIC reads.",
        "",
    ]
    rows = [[f"run {k + 1}", int(r["ordinary_ns"]["n"]),
             f"{us(r['ordinary_ns']['p50'])} / {us(r['ordinary_ns']['p99'])} / "
             f"{us(r['ordinary_ns']['max'])}", int(r["save_ns"]["n"]),
             f"{us(r['save_ns']['p50'])} / {us(r['save_ns']['p99'])} / {us(r['save_ns']['max'])}"]
            for k, r in enumerate(ds)]
    lines += [table(["run", "ordinary cycles", "p50 / p99 / max us", "save cycles",
                     "p50 / p99 / max us"], rows), ""]
    ok = [r for r in ds if r["save_ns"]["n"] > 0]
    targets = [["a save cycle at 1 ms, under 10 us more than an ordinary cycle (p50)",
                runs_of([(r["save_ns"]["p50"], r["ordinary_ns"]["p50"]) for r in ok],
                        lambda v: f"{us(v[0])} vs {us(v[1])} us"),
                judged([r["save_ns"]["p50"] - r["ordinary_ns"]["p50"] < 10000 for r in ok]
                       if len(ok) == len(ds) else [False])]]
    return lines, targets


def block_figures(res):
    runs = sorted(glob.glob(os.path.join(res, "run[0-9]*")),
                  key=lambda p: int(re.sub(r"\D", "", os.path.basename(p))))
    if not runs:
        return None
    infos = [run_info(r) for r in runs]
    policy = infos[0].get("policy", "?")
    out = [
        f"`make bench` (`scripts/bench.sh`), {len(runs)} runs, Release build, every timed thread "
        f"SCHED_{policy.upper()} {infos[0].get('priority', '')}".rstrip() + ".",
        "",
        machine_table([]),
        "",
        runs_table(infos),
        "",
    ]
    targets = []
    for part in (section_cycles, section_log, section_publish, section_python):
        lines, t = part(runs)
        out += lines
        targets += t
    lines, t = section_footprint(res, runs)
    out += lines
    targets += t
    lines, t = section_save_cycle(runs)
    out += lines
    targets += t
    out += ["### Targets of these runs", "",
            "Each target judged in every run against that run's own reference; met only when it "
            "held in all of them.", "",
            table(["target", "figure, run by run", "verdict"], targets), ""]
    return "\n".join(out)


# ---- scripts/bench-load.sh: load/run1 ... -----------------------------------------------------

def block_load(res):
    runs = sorted(glob.glob(os.path.join(res, "load", "run[0-9]*")),
                  key=lambda p: int(re.sub(r"\D", "", os.path.basename(p))))
    if not runs:
        return None
    infos = [run_info(r) for r in runs]
    out = [
        f"`scripts/bench-load.sh`: `bench_cycle` at SCHED_{infos[0].get('policy', '?').upper()} "
        f"{infos[0].get('priority', '')} while `stress-ng --cpu $(nproc)` loads every processor, "
        f"{len(runs)} runs; in each, the loops take turns in blocks of 100 cycles (100 ms) or "
        "1000 (1 ms). Load averages below are before our own stress-ng starts and at the end "
        "of the run, with it.",
        "",
        runs_table(infos),
        "",
    ]
    targets = []
    for key, fname in (("100ms", "cycle_100ms.json"), ("1ms", "cycle_1ms.json")):
        docs = [load_json(os.path.join(r, fname)) for r in runs]
        if not any(docs):
            continue
        lines, per_key = cycle_tables(docs, (key,))
        out += lines
        if key not in per_key:
            continue
        mods, refs = per_key[key]
        pairs = [(m["lateness_ns"], x["lateness_ns"]) for m, x in zip(mods, refs) if m and x]
        if key == "100ms":
            targets += [
                ["100 ms under full load: module p50 within 3 us of the reference",
                 runs_of([(m["p50"], x["p50"]) for m, x in pairs],
                         lambda v: f"{us(v[0])} vs {us(v[1])}"),
                 judged([m["p50"] <= x["p50"] + 3000 for m, x in pairs])],
                ["100 ms under full load: module p99 within 1.2 x the reference's",
                 runs_of([(m["p99"], x["p99"]) for m, x in pairs],
                         lambda v: f"{us(v[0])} vs {us(v[1])}"),
                 judged([m["p99"] <= 1.2 * x["p99"] for m, x in pairs])]]
        else:
            targets += [
                ["1 ms under full load: module p99 within 1.5 x the reference's",
                 runs_of([(m["p99"], x["p99"]) for m, x in pairs],
                         lambda v: f"{us(v[0])} vs {us(v[1])}"),
                 judged([m["p99"] <= 1.5 * x["p99"] for m, x in pairs])],
                ["1 ms under full load: module p50 within 10 us of the reference",
                 runs_of([(m["p50"], x["p50"]) for m, x in pairs],
                         lambda v: f"{us(v[0])} vs {us(v[1])}"),
                 judged([m["p50"] <= x["p50"] + 10000 for m, x in pairs])]]
    out += ["Targets under full load, each judged in every run against that run's reference:",
            "", table(["target", "figure, run by run (module vs reference, us)", "verdict"],
                      targets), ""]
    return "\n".join(out)


# ---- blocks that their scripts write as Markdown -------------------------------------------------

def block_text(res, *names):
    parts = [read_text(os.path.join(res, n)).strip() for n in names]
    parts = [p for p in parts if p]
    return "\n\n".join(parts) + "\n" if parts else None


BLOCKS = (
    ("figures", block_figures),
    ("load", block_load),
    ("metronome-run", lambda res: block_text(res, "metronome_run.md")),
    ("modbus", lambda res: block_text(res, "modbus_other.md", "modbus_fifo.md")),
    ("web-view", lambda res: block_text(res, "web_view.md")),
)


def splice(doc, name, text):
    begin, end = f"<!-- bench:{name}:begin -->", f"<!-- bench:{name}:end -->"
    if begin in doc and end in doc:
        head, rest = doc.split(begin, 1)
        _, tail = rest.split(end, 1)
        return head + begin + "\n" + text.rstrip("\n") + "\n" + end + tail
    return doc.rstrip("\n") + "\n\n" + begin + "\n" + text.rstrip("\n") + "\n" + end + "\n"


def main():
    res = sys.argv[1]
    blocks = [(name, make(res)) for name, make in BLOCKS]
    blocks = [(n, t) for n, t in blocks if t]
    if len(sys.argv) > 3 and sys.argv[2] == "--splice":
        path = sys.argv[3]
        doc = read_text(path)
        for name, text in blocks:
            doc = splice(doc, name, text)
        with open(path, "w") as f:
            f.write(doc)
    else:
        for name, text in blocks:
            sys.stdout.write(f"<!-- {name} -->\n{text}\n")


if __name__ == "__main__":
    main()
