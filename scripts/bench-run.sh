#!/usr/bin/env bash
# Cycle figures of `metronome run` as users run it: the shipped program with and without --rt,
# on an idle machine and under `stress-ng --cpu $(nproc)`, each case RUNS times (default 3), the
# carried module at 100 ms and the counter example at 1 ms. Beside each run, in the same
# window and the same scheduling class, Debian's cyclictest as the absolute-deadline reference.
#
#   scripts/bench-run.sh [SECONDS]     SECONDS per run (default 20)
#   RUNS=5 scripts/bench-run.sh
#
# The figures come from what the program prints at exit (the cycle monitor's line and, with
# --stats, the lateness histogram) and from cyclictest's histogram; the raw outputs land in
# build/bench-run/results/ and the report (Markdown) on standard output. Linux only; reports,
# never asserts. Builds what it runs in build/bench-run (Release).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench-run
out=$build/results
seconds=${1:-20}
runs=${RUNS:-3}

"$root/scripts/deps.sh" >/dev/null
# The counter example is built with the suites, so this Release build has them configured.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 8 --target metronome control_module control_module_counter >/dev/null
bin=$build/modules
counter=$bin/libcontrol_module_counter.so
[[ -f "$counter" ]] || counter=$(find "$build" -name 'libcontrol_module_counter.so' | head -n1)

rm -rf "$out"
mkdir -p "$out/state"
cd "$out"

rt_ok=0
chrt -f 80 true 2>/dev/null && rt_ok=1

# run_case NAME MODULE TRACE PERIOD_US LOAD(idle|stress) RT(0|1) INDEX
run_case() {
    local name=$1 module=$2 trace=$3 period_us=$4 load=$5 rt=$6 i=$7
    local tag="${name}_${load}_$([[ $rt == 1 ]] && echo rt || echo other)_$i"
    local stress_pid=
    if [[ $load == stress ]]; then
        stress-ng --cpu "$(nproc)" --timeout $((seconds + 10))s >/dev/null 2>&1 &
        stress_pid=$!
        sleep 2
    fi
    # cyclictest makes any given priority, 0 too, SCHED_FIFO (-p 0 ran FIFO 2): SCHED_OTHER runs
    # without one.
    local policy=(--policy=other) rt_args=()
    if [[ $rt == 1 ]]; then
        rt_args=(--rt)
        policy=(--policy=fifo -p 80)
    fi
    local loops=$((seconds * 1000000 / period_us))
    cyclictest -q --laptop -t 1 "${policy[@]}" -i "$period_us" -l "$loops" -h 20000 \
        --histfile="$out/$tag.cyclictest" >/dev/null 2>&1 &
    local ct=$!
    # The class of cyclictest's measuring thread (its newest), as the kernel reports it.
    sleep 0.2
    local ct_tid
    ct_tid=$(ls "/proc/$ct/task" 2>/dev/null | sort -n | tail -1)
    if [[ -n $ct_tid ]]; then
        awk '{ sub(/.*\) /, ""); print $39 ":" $38 }' "/proc/$ct/task/$ct_tid/stat" \
            >"$out/$tag.ctclass" 2>/dev/null || true
    fi
    echo "load_start=$(cut -d' ' -f1 /proc/loadavg)" >"$out/$tag.load"
    "$bin/metronome" run --module "$module" --trace "$trace" --for "${seconds}s" --stats \
        --state "$out/state/$tag" "${rt_args[@]}" >"$out/$tag.out" 2>"$out/$tag.err" </dev/null ||
        echo "bench-run: metronome failed in $tag" >&2
    wait "$ct" || true
    echo "load_end=$(cut -d' ' -f1 /proc/loadavg)" >>"$out/$tag.load"
    if [[ -n $stress_pid ]]; then
        kill "$stress_pid" 2>/dev/null || true
        wait "$stress_pid" 2>/dev/null || true
    fi
}

for load in idle stress; do
    for rt in 0 1; do
        for i in $(seq 1 "$runs"); do
            echo "bench-run: $load, $([[ $rt == 1 ]] && echo --rt || echo SCHED_OTHER), run $i" >&2
            run_case ms1 "$counter" PY_ENABLE 1000 "$load" "$rt" "$i"
            run_case ms100 "$bin/libcontrol_module.so" LAMP 100000 "$load" "$rt" "$i"
        done
    done
done

python3 - "$out" "$seconds" "$rt_ok" <<'EOF'
import glob, os, re, sys

out, seconds, rt_ok = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1"

def cycle_figures(text):
    m = re.search(r"cycles: period (\d+) ms, (\d+) cycles, (\d+) overruns, lateness "
                  r"last/mean/max ([\d.]+)/([\d.]+)/([\d.]+) us, exec last/mean/max "
                  r"([\d.]+)/([\d.]+)/([\d.]+) us", text)
    if not m:
        return None
    v = [float(x) for x in m.groups()]
    hist = []
    for b in re.finditer(r"^\s+(< 1|>= \d+|\d+-\d+) us\s+(\d+)", text, re.M):
        r, n = b.group(1), int(b.group(2))
        hi = 1 if r == "< 1" else (float("inf") if r.startswith(">=") else float(r.split("-")[1]))
        hist.append((hi, n))
    total = sum(n for _, n in hist)
    p99 = None
    acc = 0
    for hi, n in sorted(hist):
        acc += n
        if total and acc >= 0.99 * total:
            p99 = hi
            break
    secs = re.search(r"summary: ([\d.]+) s, (\d+) ticks", text)
    return dict(period=v[0], cycles=v[1], overruns=v[2], mean=v[4], max=v[5], exec_mean=v[7],
                exec_max=v[8], p99_bound=p99, run_s=float(secs.group(1)) if secs else 0,
                ticks=int(secs.group(2)) if secs else 0)

def cyclictest(path):
    counts = {}
    over = 0
    try:
        for line in open(path):
            if line.startswith("#"):
                m = re.match(r"# Histogram Overflows: (\d+)", line)
                if m:
                    over = int(m.group(1))
                continue
            f = line.split()
            if len(f) >= 2:
                counts[int(f[0])] = int(f[1])
    except OSError:
        return None
    total = sum(counts.values()) + over
    if not total:
        return None
    acc = 0
    p50 = p99 = None
    for us in sorted(counts):
        acc += counts[us]
        if p50 is None and acc >= 0.5 * total:
            p50 = us
        if p99 is None and acc >= 0.99 * total:
            p99 = us
    return dict(p50=p50, p99=p99, max=max(k for k, n in counts.items() if n) if counts else None)

def rng(xs, fmt="{:.1f}"):
    # Every run's figure, in the order of the runs.
    xs = [x for x in xs if x is not None]
    if not xs:
        return "-"
    return ", ".join(fmt.format(x) for x in xs)

import time
print(f"`scripts/bench-run.sh {seconds:g}`, {time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC: "
      f"`metronome run --for {seconds:g}s --stats` (Release build), "
      f"{len(glob.glob(out + '/ms1_idle_other_*.out'))} runs a case; each cell gives the runs in "
      "order. SCHED_FIFO "
      f"{'available' if rt_ok else 'not available (the --rt rows ran SCHED_OTHER)'}. "
      "Lateness from the cycle monitor (mean and max exact; p99 as the upper edge of the "
      "power-of-two bucket that holds it); cyclictest with the same interval and class in the "
      "same window. Periods missed by an outside count: the run's periods (its length over the "
      "period) less the cycles that ran, beside the module's overruns.")
print()
print("| module, period | load | class | cycles | overruns | outside: periods - cycles | "
      "lateness mean us | p99 bound us | max us | exec mean / max us | cyclictest p50 / p99 / max us | load avg |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")
for name, label in (("ms1", "counter, 1 ms"), ("ms100", "carried, 100 ms")):
    for load in ("idle", "stress"):
        for cls in ("other", "rt"):
            rows = []
            for f in sorted(glob.glob(f"{out}/{name}_{load}_{cls}_*.out")):
                c = cycle_figures(open(f).read())
                ct = cyclictest(f[:-4] + ".cyclictest")
                ld = open(f[:-4] + ".load").read()
                try:
                    pol, prio = open(f[:-4] + ".ctclass").read().split(":")
                    ctc = {"0": "other", "1": "fifo", "2": "rr", "3": "batch", "5": "idle"}.get(
                        pol, pol) + ":" + prio.strip()
                except (OSError, ValueError):
                    ctc = None
                rows.append((c, ct, ld, ctc))
            cs = [r[0] for r in rows if r[0]]
            if not cs:
                continue
            outside = [c["run_s"] * 1000 / c["period"] - c["cycles"] for c in cs]
            cts = [r[1] for r in rows if r[1]]
            loads = [float(x) for r in rows for x in re.findall(r"=([\d.]+)", r[2])]
            ctcs = sorted({r[3] for r in rows if r[3]})
            print(f"| {label} | {load} | {'--rt (FIFO 80)' if cls == 'rt' else 'SCHED_OTHER'}"
                  f" (cyclictest ran {', '.join(ctcs) or '?'}) | "
                  f"{rng([c['cycles'] for c in cs], '{:.0f}')} | {rng([c['overruns'] for c in cs], '{:.0f}')} | "
                  f"{rng(outside, '{:.0f}')} | {rng([c['mean'] for c in cs])} | "
                  f"{rng([c['p99_bound'] for c in cs], '{:.0f}')} | {rng([c['max'] for c in cs])} | "
                  f"{rng([c['exec_mean'] for c in cs])} / {rng([c['exec_max'] for c in cs])} | "
                  f"{rng([x['p50'] for x in cts], '{:.0f}')} / {rng([x['p99'] for x in cts], '{:.0f}')} / "
                  f"{rng([x['max'] for x in cts], '{:.0f}')} | {rng(loads)} |")
EOF
