#!/usr/bin/env bash
# The MQTT fleet's figures (`make bench-mqtt`): fifty hosts (bench/st/fleet.st, 25 rows at
# 10 ms) publishing to one mosquitto broker with one subscriber, one host alone, one host's web
# view event stream as the reference, and a host with neither; latency from the cycle to the
# subscriber, messages per second, the broker's and the hosts' CPU. Reported, never asserted;
# about six minutes.
#
#   scripts/bench-mqtt.sh                       3 runs of 20 s per case, Markdown on stdout
#   RUNS=5 SECONDS_PER_RUN=30 HOSTS=100 scripts/bench-mqtt.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMETRONOME_BENCH=ON \
    -DMETRONOME_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target metronome >/dev/null
mkdir -p "$build/results"
# Debian's interpreter, which has Debian's paho-mqtt and protobuf.
SPARKPLUG_PYTHON_DIR=$build/host/sparkplug /usr/bin/python3 "$root/bench/mqtt_fleet_bench.py" \
    "$build/modules/metronome" --runs "${RUNS:-3}" --seconds "${SECONDS_PER_RUN:-20}" \
    --hosts "${HOSTS:-50}" | tee "$build/results/mqtt_fleet.md"
