#!/usr/bin/env python3
"""The retain files through power cuts: the state directory on a loop-mounted ext4 image, which
is shut down at a random moment with EXT4_IOC_SHUTDOWN without flushing its journal (what is
not on the device by then is lost, as in a power cut); the host is killed, the image remounted
(the journal replayed) and the host restarted on it.

  retain_power_cut.py --host PATH --module PATH [--cuts N] [--options LIST] [--jobs N] [--keep]

--options: mount option sets separated by '/', each one comma list or 'default'
(default: default/noauto_da_alloc). Half the cuts come at a random moment of the run, half a
few milliseconds after a save was seen to replace the main file. The restart must restore the
last save that was synced before the cut (its data and its directory entry) or a later
completed one, never anything older and never the defaults: the seed files were synced before
the run. Exit 0 when every cut holds, 1 on any violation, 77 when it cannot run here.
"""

import argparse
import concurrent.futures
import ctypes
import fcntl
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import retain_harness as h  # noqa: E402

EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2
IMAGE_MB = 64
RUN_SECONDS = 9.0

libc = ctypes.CDLL(None, use_errno=True)


def syncfs(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def shutdown(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
    finally:
        os.close(fd)


def mount(image, mnt, options):
    opts = "loop" + ("" if options == "default" else "," + options)
    subprocess.run(["mount", "-t", "ext4", "-o", opts, image, mnt], check=True)


def umount(mnt):
    for _ in range(50):
        if subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    raise h.HarnessError(f"cannot unmount {mnt}")


def host_pid(strace_pid, program):
    """The host process that strace started (strace forks short-lived probes of its own first)."""
    for _ in range(500):
        try:
            with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
                kids = f.read().split()
            for kid in kids:
                with open(f"/proc/{kid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0].decode() == program:
                        return int(kid)
        except OSError:
            pass
        time.sleep(0.01)
    raise h.HarnessError("the host under strace did not start")


def wait_for_saves(state, count, deadline):
    """Waits until the main file has been replaced `count` times (a new inode or new contents);
    False when the deadline came first."""
    last = None
    seen = 0
    path = os.path.join(state, h.MAIN)
    while time.time() < deadline:
        try:
            st = os.stat(path)
            key = (st.st_ino, st.st_mtime_ns)
        except OSError:
            key = None
        if key is not None and key != last:
            if last is not None:
                seen += 1
                if seen >= count:
                    return True
            last = key
        time.sleep(0.0005)
    return False


def one_cut(host, worker_dir, image, seed, options, number, aimed, rng, keep):
    work = os.path.join(worker_dir, f"cut-{number:03d}")
    mnt = os.path.join(worker_dir, "mnt")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(mnt, exist_ok=True)
    mount(image, mnt, options)
    state = os.path.join(mnt, "state")
    shutil.rmtree(state, ignore_errors=True)
    h.install_seed(state, seed)
    syncfs(mnt)
    trace = os.path.join(work, "trace")
    proc, out, err = host.start(state, RUN_SECONDS, trace_dir=trace, out_dir=work)
    pid = host_pid(proc.pid, host.program)
    t0 = time.time()
    if aimed:
        wait_for_saves(state, rng.randint(2, 6), t0 + RUN_SECONDS - 1.0)
        time.sleep(rng.uniform(0.0, 0.004))
    else:
        time.sleep(rng.uniform(0.5, RUN_SECONDS - 1.5))
    t_cut = time.time()
    shutdown(mnt)
    os.kill(pid, signal.SIGKILL)
    seen = host.finish(proc, out, err, 30)
    umount(mnt)

    mount(image, mnt, options)
    on_disk = {n: h.read_file(os.path.join(state, n)) for n in (h.MAIN, h.BACKUP)}
    probe = host.probe(state, work)
    umount(mnt)

    calls = h.parse_traces(trace)
    model = h.replay(calls, seed)
    completed = h.seed_completed(seed) + [c for c in model.completed if c.at <= t_cut]
    synced = [i for i, c in enumerate(completed) if c.synced_at is not None and c.synced_at <= t_cut]
    last_synced = synced[-1]
    allowed = completed[last_synced:]
    problems = []
    restored_index = None
    if probe.restored_count is None:
        problems.append(f"no snapshot came at the restart (exit {probe.status})")
    elif probe.restored_defaults:
        problems.append("defaults: everything lost, the synced seed included")
    else:
        matches = [i for i, c in enumerate(completed) if h.image_count(c.image) == probe.restored_count]
        if not matches:
            problems.append(f"restored COUNT {probe.restored_count}, which no completed save held")
        else:
            restored_index = matches[-1]
            if restored_index < last_synced:
                problems.append(f"restored COUNT {probe.restored_count}, older than the last synced "
                                f"save (COUNT {h.image_count(completed[last_synced].image)})")
    lost_s = None if restored_index is None else t_cut - completed[restored_index].at
    if restored_index is not None and completed[restored_index].at == 0.0:
        lost_s = t_cut - t0  # the seed: everything this run saved is lost
    if not keep and not problems:
        shutil.rmtree(work, ignore_errors=True)
    return {
        "options": options,
        "cut": number,
        "aimed": aimed,
        "at": t_cut - t0,
        "completed": len(completed) - 2,
        "synced": len([i for i in synced if completed[i].at > 0.0]),
        "lost_saves": None if restored_index is None else len(completed) - 1 - restored_index,
        "lost_s": lost_s,
        "defaults": probe.restored_defaults,
        "main_valid": h.image_valid(on_disk[h.MAIN]),
        "backup_valid": h.image_valid(on_disk[h.BACKUP]),
        "problems": problems,
        "host_status": seen.status,
    }


def worker(host, base, seed, index, jobs, rng_seed, keep):
    rng = random.Random(rng_seed)
    wdir = os.path.join(base, f"worker-{index}")
    os.makedirs(wdir)
    image = os.path.join(wdir, "ext4.img")
    with open(image, "wb") as f:
        f.truncate(IMAGE_MB << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    results = []
    for options, number, aimed in jobs:
        results.append(one_cut(host, wdir, image, seed, options, number, aimed, rng, keep))
    if not keep and not any(r["problems"] for r in results):
        shutil.rmtree(wdir, ignore_errors=True)
    return results


def summary(results):
    rows = []
    for options in sorted({r["options"] for r in results}):
        rs = [r for r in results if r["options"] == options]
        lost = [r["lost_s"] for r in rs if r["lost_s"] is not None]
        lost_saves = [r["lost_saves"] for r in rs if r["lost_saves"] is not None]
        rows.append([
            options, len(rs), sum(1 for r in rs if r["aimed"]),
            sum(r["completed"] for r in rs),
            f"{statistics.median(lost):.2f} / {max(lost):.2f}" if lost else "-",
            f"{statistics.median(lost_saves):.0f} / {max(lost_saves)}" if lost_saves else "-",
            sum(1 for r in rs if r["defaults"]),
            sum(1 for r in rs if not r["main_valid"] and not r["backup_valid"]),
            sum(1 for r in rs if r["problems"]),
        ])
    return h.table(rows, ["mount options", "cuts", "aimed at a save", "saves completed",
                          "seconds lost (median / max)", "saves lost (median / max)",
                          "everything lost", "no valid file after remount", "violations"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--cuts", type=int, default=12, help="cuts per mount option set")
    ap.add_argument("--options", default="default/noauto_da_alloc")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    h.need_root_tools("strace", "mount", "umount", "mkfs.ext4")
    seed_value = args.seed if args.seed is not None else random.randrange(1 << 31)
    print(f"random seed {seed_value}")
    rng = random.Random(seed_value)

    host = h.Host(args.host, args.module)
    base = h.work_base("power-cut")
    seed = h.prepare_seed(host, base)
    plan = []
    number = 0
    for options in args.options.split("/"):
        for k in range(args.cuts):
            number += 1
            plan.append((options, number, k % 2 == 1))
    shares = [plan[i :: args.jobs] for i in range(args.jobs)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(worker, host, base, seed, i, share, rng.randrange(1 << 31), args.keep)
                   for i, share in enumerate(shares) if share]
        results = sorted((r for f in futures for r in f.result()), key=lambda r: r["cut"])

    rows = [[r["options"], r["cut"], "save" if r["aimed"] else "random", f"{r['at']:.3f}",
             r["completed"], r["synced"], "-" if r["lost_saves"] is None else r["lost_saves"],
             "-" if r["lost_s"] is None else f"{r['lost_s']:.3f}",
             ("main " if r["main_valid"] else "") + ("backup" if r["backup_valid"] else "") or "none",
             "ok" if not r["problems"] else "; ".join(r["problems"])] for r in results]
    print(h.table(rows, ["options", "cut", "moment", "at s", "saves", "synced", "saves lost",
                         "s lost", "valid after remount", "verdict"]))
    print()
    print(summary(results))
    bad = sum(1 for r in results if r["problems"])
    print(f"\ncuts with a violation: {bad} of {len(results)}")
    if not args.keep and bad == 0:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
