#!/usr/bin/env python3
"""The retain files on a full disk: the state directory on a small tmpfs that a second writer
keeps full, letting go of a little space now and then; the directory is sampled every 100 ms
while the host runs, the host is stopped while the disk is full, the space is freed and the
host restarted.

  retain_full_disk.py --host PATH --module PATH [--runs N] [--seconds S] [--jobs N] [--keep]

Per sample, a start at that instant must find one of the last two completed saves (the first
valid of main and backup); the restart must restore one of the last two completed saves, never
the defaults; the log must hold one warning per run of failed saves. Exit 0 when all hold, 1 on
any violation, 77 when it cannot run here.
"""

import argparse
import concurrent.futures
import errno
import os
import random
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import retain_harness as h  # noqa: E402

FS_SIZE = "64k"
SAMPLE_PERIOD = 0.1
CHUNK = 1024


class Filler(threading.Thread):
    """The second writer: fills the file system and keeps it full, taking any page the module
    frees within a few milliseconds; now and then it lets go of a few pages for a while. From
    `full_from` on it holds the disk full to the end."""

    def __init__(self, mountpoint, start_at, full_from, rng):
        super().__init__(daemon=True)
        self.path = os.path.join(mountpoint, "filler")
        self.start_at = start_at
        self.full_from = full_from
        self.rng = rng
        self.stop = threading.Event()
        self.released = 0

    def fill(self, f):
        try:
            while True:
                f.write(b"\xa5" * CHUNK)
                f.flush()
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise

    def run(self):
        while time.time() < self.start_at and not self.stop.is_set():
            time.sleep(0.005)
        with open(self.path, "ab", buffering=0) as f:
            next_release = time.time() + self.rng.uniform(1.0, 2.5)
            while not self.stop.is_set():
                self.fill(f)
                t = time.time()
                if t >= next_release and t < self.full_from - 1.5:
                    size = os.fstat(f.fileno()).st_size
                    os.ftruncate(f.fileno(), max(0, size - self.rng.choice([4096, 8192, 12288])))
                    f.seek(0, os.SEEK_END)
                    self.released += 1
                    self.stop.wait(self.rng.uniform(0.3, 1.2))
                    next_release = time.time() + self.rng.uniform(1.0, 2.5)
                else:
                    self.stop.wait(0.002)

    def free_all(self):
        self.stop.set()
        self.join()
        os.remove(self.path)


class Sampler(threading.Thread):
    def __init__(self, state):
        super().__init__(daemon=True)
        self.state = state
        self.samples = []  # (start, end, main bytes, backup bytes)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            t0 = time.time()
            main = h.read_file(os.path.join(self.state, h.MAIN))
            backup = h.read_file(os.path.join(self.state, h.BACKUP))
            self.samples.append((t0, time.time(), main, backup))
            self.stop.wait(max(0.0, SAMPLE_PERIOD - (time.time() - t0)))


def one_run(host, base, seed, number, seconds, rng_seed, keep):
    rng = random.Random(rng_seed)
    work = os.path.join(base, f"run-{number:02d}")
    mnt = os.path.join(work, "fs")
    os.makedirs(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FS_SIZE}", "tmpfs", mnt], check=True)
    try:
        state = os.path.join(mnt, "state")
        h.install_seed(state, seed)
        t0 = time.time()
        filler = Filler(mnt, t0 + 1.2, t0 + seconds - 2.0, rng)
        sampler = Sampler(state)
        proc, out, err = host.start(state, seconds, trace_dir=os.path.join(work, "trace"),
                                    out_dir=work)
        filler.start()
        sampler.start()
        seen = host.finish(proc, out, err, seconds + 30)
        sampler.stop.set()
        sampler.join()
        full_at_stop = not filler.stop.is_set()
        filler.free_all()
        probe = host.probe(state, work)
        calls = h.parse_traces(os.path.join(work, "trace"))
    finally:
        subprocess.run(["umount", mnt], check=False)

    model = h.replay(calls, seed)
    before = h.seed_completed(seed)
    completed = before + model.completed
    groups = h.save_groups(calls)
    problems = []
    if seen.status != 0:
        problems.append(f"the run ended with {seen.status}")
    v = h.restore_verdict(seen, before, want=seed[h.MAIN])
    if v:
        problems.append("start: " + v)

    no_valid = stale = 0
    for t_start, t_end, main, backup in sampler.samples:
        found = main if h.image_valid(main) else (backup if h.image_valid(backup) else None)
        done = [c for c in completed if c.at <= t_end]
        # A save may complete while the sample is read: the last two as of either end count.
        earlier = [c for c in completed if c.at <= t_start]
        allowed = {c.image for c in done[-2:]} | {c.image for c in earlier[-2:]}
        if found is None:
            no_valid += 1
        elif found not in allowed:
            stale += 1
    if no_valid:
        problems.append(f"{no_valid} sample(s) without a valid file")
    if stale:
        problems.append(f"{stale} sample(s) whose first valid file is older than the last two saves")

    runs, recovered = h.failure_runs(groups)
    v = h.log_verdict(seen, runs, recovered, h.lost_backup_runs(groups))
    if v:
        problems.append("log: " + v)
    v = h.restore_verdict(probe, completed)
    if v:
        problems.append("restart: " + v)
    failed_saves = sum(1 for g in groups if h.group_failed(g))
    if not keep and not problems:
        shutil.rmtree(work, ignore_errors=True)
    return {
        "run": number,
        "samples": len(sampler.samples),
        "no_valid": no_valid,
        "stale": stale,
        "saves": len(groups),
        "failed": failed_saves,
        "failure_runs": runs,
        "releases": filler.released,
        "full_at_stop": full_at_stop,
        "restart_seen": "defaults" if probe.restored_defaults else f"COUNT {probe.restored_count}",
        "last_two": [h.image_count(c.image) for c in completed[-2:]],
        "problems": problems,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=9.5)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    h.need_root_tools("strace", "mount", "umount")
    seed_value = args.seed if args.seed is not None else random.randrange(1 << 31)
    print(f"random seed {seed_value}")

    host = h.Host(args.host, args.module)
    base = h.work_base("full-disk")
    seed = h.prepare_seed(host, base)
    rng = random.Random(seed_value)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(one_run, host, base, seed, i + 1, args.seconds, rng.randrange(1 << 31),
                               args.keep) for i in range(args.runs)]
        results = [f.result() for f in futures]

    rows = [[r["run"], r["samples"], r["no_valid"], r["stale"], r["saves"], r["failed"],
             r["failure_runs"], "yes" if r["full_at_stop"] else "no", r["restart_seen"],
             r["last_two"], "ok" if not r["problems"] else "; ".join(r["problems"])]
            for r in results]
    print(h.table(rows, ["run", "samples", "no valid file", "stale file", "saves", "failed saves",
                         "runs of failures", "full at stop", "restart", "last two saves",
                         "verdict"]))
    bad = sum(1 for r in results if r["problems"])
    total = sum(r["samples"] for r in results)
    print(f"\n{len(results)} runs, {total} samples, "
          f"{sum(r['no_valid'] for r in results)} without a valid file, "
          f"{sum(r['failed'] for r in results)} failed saves of {sum(r['saves'] for r in results)}; "
          f"runs with a violation: {bad}")
    if not args.keep and bad == 0:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
