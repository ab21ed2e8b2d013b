#!/usr/bin/env bash
# Regenerates the figures of docs/benchmarks.md: every benchmark RUNS times (default 3), then
# each generated block of the document replaced by the new figures (bench/report.py --splice).
# The text outside the blocks' markers is left as it is. Linux only; about 45 minutes.
#
#   scripts/bench-docs.sh              all of it
#   BENCH_WAIT_IDLE=600 scripts/bench-docs.sh
#                                      first wait up to 600 s for a 1-minute load below 1
#
# In order: scripts/bench.sh (the `make bench` figures, block "figures"; the web view, block
# "web-view"), scripts/bench-load.sh (the cycle under stress-ng, block "load"),
# scripts/bench-run.sh 20 (`metronome run` as users run it, block "metronome-run") and
# scripts/bench-modbus.sh (block "modbus"). Each block states its machine, date and load.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
results=$root/build/bench/results
export RUNS=${RUNS:-3}

"$root/scripts/bench.sh" >/dev/null
"$root/scripts/bench-load.sh"
"$root/scripts/bench-run.sh" 20 >"$results/metronome_run.md"
"$root/scripts/bench-modbus.sh" >/dev/null
python3 "$root/bench/report.py" "$results" --splice "$root/docs/benchmarks.md"
echo "bench-docs: docs/benchmarks.md regenerated from $results" >&2
