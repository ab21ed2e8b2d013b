# bench-lib.sh - what the benchmark scripts share; sourced, not run.
# shellcheck shell=bash
#
# bench_policy sets `policy` and `priority` to the class every timed thread runs in: fifo and 80
# where the process may have SCHED_FIFO (root or CAP_SYS_NICE), else other and 0.
# bench_run_header prints the lines of a run's run.txt that bench/report.py reads for every run:
# the class, the date and the load average before the run.

bench_policy() {
    policy=other
    priority=0
    if chrt -f 80 true 2>/dev/null; then
        policy=fifo
        priority=80
    fi
}

bench_run_header() {
    echo "policy=$policy"
    echo "priority=$priority"
    echo "date=$(date -u '+%Y-%m-%d %H:%M')"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
}
