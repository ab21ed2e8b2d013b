#!/usr/bin/env python3
"""The retain files under injected system-call faults: the real host and the counter module run
under strace, which makes one call of a save fail (or every call of that kind from then on),
kills the process at a call, or does both in two saves in a row; and, at start, makes the
restore's calls fail. Each case then restarts the host and checks what it restored.

  retain_syscall_faults.py --host PATH --module PATH [--jobs N] [--tables LIST] [--keep]

Tables (all by default): single, persistent, kill, fault-kill, restore, stuck-backup (a directory
where the backup goes, so that no save can rotate the main file to it). Exit 0 when every case
holds, 1 on any violation, 77 when it cannot run here (not root, no strace).
"""

import argparse
import concurrent.futures
import dataclasses
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import retain_harness as h  # noqa: E402

# The calls a save or a restore is made of that the tables fail, and how.
FAULT_CALLS = ["write", "openat", "rename", "fsync", "fdatasync", "close", "read"]
ERRNOS = ["EIO", "ENOSPC"]
# The faults hit one save of the run: the first from the second on (the first save renames the
# seed's main file) whose calls are numbered beyond the calls of the same kind that the host's
# main thread makes at start (its own look at the files, then the module's restore). strace
# counts calls per thread, so a fault numbered for the writer then never lands in the restore.
# Half a second after the last periodic save, so that the final save stands apart from it.
RUN_SECONDS = 4.5


@dataclasses.dataclass
class Case:
    table: str
    name: str
    injections: list
    paths: list = None  # the files strace watches (None: all retain files)
    killed: bool = False
    # "damage-main": the seed's main file has one byte changed; "backup-directory": a directory
    # (with a file in it) stands where the seed's backup was
    seed_change: str = None
    restore_want: str = None  # the seed file the faulted start must restore: "main", "backup"
    restore_defaults_ok: bool = False  # the case leaves no readable file at start
    unreadable: tuple = ()  # seed files the faulted start cannot read: they must survive
    after_run_truth: bool = False  # strace sees too little: the files after the run are the truth
    fault_save: tuple = None  # (call name, number): for fault-kill cases, taken from this case
    must_save: bool = False  # the run must complete saves of its own, the last restored after it


@dataclasses.dataclass
class Outcome:
    case: Case
    problems: list
    start: str
    restart: str
    groups: list = None


def positions(groups, index, calls=FAULT_CALLS):
    """(call name, number within the save, number within the thread) of the calls of save
    `index` (1-based) whose name is in calls."""
    if index > len(groups):
        return []
    group = groups[index - 1]
    tid = group[0].tid
    before = {}
    for g in groups[: index - 1]:
        for c in g:
            if c.tid == tid:
                before[c.name] = before.get(c.name, 0) + 1
    seen = {}
    out = []
    for c in group:
        if c.tid != tid or c.name not in calls:
            continue
        seen[c.name] = seen.get(c.name, 0) + 1
        out.append((c.name, seen[c.name], before.get(c.name, 0) + seen[c.name]))
    return out


def describe_restored(seen):
    if seen.timed_out:
        return "hung"
    if seen.restored_defaults:
        return "defaults"
    if seen.restored_count is None:
        return f"nothing (exit {seen.status})"
    return f"COUNT {seen.restored_count}"


class Runner:
    def __init__(self, host, base, seed, keep):
        self.host = host
        self.base = base
        self.seed = seed
        self.keep = keep
        self.counter = 0

    def seed_for(self, case):
        images = dict(self.seed)
        if case.seed_change == "damage-main":
            damaged = bytearray(images[h.MAIN])
            damaged[20] ^= 0x01
            images[h.MAIN] = bytes(damaged)
        if case.seed_change == "backup-directory":
            images[h.BACKUP] = None
        return images

    def run_case(self, case, number):
        work = os.path.join(self.base, f"case-{number:03d}")
        state = os.path.join(work, "state")
        traces = os.path.join(work, "trace")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        seed = self.seed_for(case)
        h.install_seed(state, {n: d for n, d in seed.items() if d is not None})
        if case.seed_change == "backup-directory":
            os.makedirs(os.path.join(state, h.BACKUP, "occupant"))
        seen = self.host.run(state, RUN_SECONDS, trace_dir=traces, injections=case.injections,
                             paths=case.paths, out_dir=work)
        calls = h.parse_traces(traces)
        model = h.replay(calls, seed)
        before = h.seed_completed(seed)
        completed = before + model.completed
        groups = h.save_groups(calls)
        problems = []

        if case.must_save and not model.completed:
            problems.append("the run completed no save")
        if case.killed and seen.status not in (-9, 137):
            problems.append(f"the run was to be killed, it ended with {seen.status}")
        if not case.killed and seen.status != 0:
            problems.append(f"the run ended with {seen.status}, not 0")

        # The faulted start.
        want = None
        if case.restore_want == "main":
            want = seed[h.MAIN]
        elif case.restore_want == "backup":
            want = seed[h.BACKUP]
        v = h.restore_verdict(seen, before, case.restore_defaults_ok, want)
        if case.killed and seen.restored_count is None and not seen.restored_defaults:
            v = None  # killed before the first snapshot: the start showed nothing to judge
        if v:
            problems.append("start: " + v)

        after = {n: h.read_file(os.path.join(state, n)) for n in (h.MAIN, h.BACKUP)}
        if case.after_run_truth:
            completed = before + [h.Completed(0.0, d) for d in (after[h.BACKUP], after[h.MAIN])
                                  if h.image_valid(d)]
        else:
            for name in (h.MAIN, h.BACKUP):
                if os.path.isdir(os.path.join(state, name)):
                    continue  # the model follows files; a directory in the way stays one
                if after[name] != model.content(name):
                    problems.append(f"harness: {name} on disk differs from the replayed calls")

        for name in case.unreadable:
            present = [f for f in os.listdir(state)
                       if h.read_file(os.path.join(state, f)) == seed[name]]
            if not present:
                problems.append(f"the unreadable {name} of the seed is gone from the directory")

        if not case.killed and not case.after_run_truth:
            runs, recovered = h.failure_runs(groups)
            v = h.log_verdict(seen, runs, recovered, h.lost_backup_runs(groups))
            if v:
                problems.append("log: " + v)

        # The restart, without faults.
        probe = self.host.probe(state, work)
        want = None
        if case.after_run_truth:
            want = after[h.MAIN] if h.image_valid(after[h.MAIN]) else None
        elif not case.killed and groups and seen.status == 0:
            if not h.group_failed(groups[-1]):
                want = completed[-1].image  # the final save completed: it is what comes back
        v = h.restore_verdict(probe, completed, False, want)
        if v:
            problems.append("restart: " + v)
        if os.path.exists(os.path.join(state, h.TEMP)):
            problems.append("a temporary file is left after the restart")
        if not self.keep and not problems:
            shutil.rmtree(work, ignore_errors=True)
        return Outcome(case, problems, describe_restored(seen), describe_restored(probe), groups)


def choose_target(recording):
    """The save that the faults hit (see above)."""
    groups = h.save_groups(recording)
    start = {}
    for c in h.restore_calls(recording):
        start[c.name] = start.get(c.name, 0) + 1
    for n in range(2, len(groups) - 1):
        firsts = {}
        for name, _, idx in positions(groups, n):
            firsts.setdefault(name, idx)
        if all(idx > start.get(name, 0) for name, idx in firsts.items()):
            return n
    raise h.HarnessError("no save of the recording is numbered beyond the calls at start")


def save_cases(recording, target):
    groups = h.save_groups(recording)
    cases = {"single": [], "persistent": [], "kill": []}
    for name, k, idx in positions(groups, target):
        for err in ERRNOS:
            cases["single"].append(Case("single", f"{name} #{k} {err}",
                                        [f"{name}:error={err}:when={idx}"],
                                        fault_save=(name, idx)))
            cases["persistent"].append(Case("persistent", f"{name} #{k} {err} and every later",
                                            [f"{name}:error={err}:when={idx}+"]))
        cases["kill"].append(Case("kill", f"SIGKILL at {name} #{k}",
                                  [f"{name}:signal=SIGKILL:when={idx}"], killed=True))
    # Every write failing from the first save on: the main thread writes no retain file, so the
    # count is the writer's alone.
    first = [p for p in positions(groups, 1) if p[0] == "write"]
    if first and first[0][2] > sum(1 for c in h.restore_calls(recording) if c.name == "write"):
        for err in ERRNOS:
            cases["persistent"].append(Case("persistent", f"every write from the first save {err}",
                                            [f"write:error={err}:when={first[0][2]}+"]))
    return cases


def fault_kill_cases(single_outcomes, target):
    cases = []
    for o in single_outcomes:
        name, idx = o.case.fault_save
        if not o.case.name.endswith("EIO") or o.groups is None:
            continue
        for kname, k, kidx in positions(o.groups, target + 1):
            if kname == name:
                continue  # strace takes one numbering per call name
            cases.append(Case("fault-kill", f"{name} #{o.case.name.split('#')[1].split()[0]} EIO, "
                                            f"then SIGKILL at {kname} #{k} of the next save",
                              [f"{name}:error=EIO:when={idx}", f"{kname}:signal=SIGKILL:when={kidx}"],
                              killed=True))
    return cases


def restore_cases(recording):
    """Faults of the module's restore: the main thread's calls after it entered the state
    directory, numbered as strace counts them, the host's own calls before included."""
    calls = h.restore_calls(recording)
    cases = []
    seen = {}
    module = {}
    in_state = False
    for c in calls:
        if c.name == "chdir":
            in_state = True
            continue
        seen[c.name] = seen.get(c.name, 0) + 1
        if not in_state or c.name not in ("openat", "read", "close"):
            continue
        module[c.name] = module.get(c.name, 0) + 1
        idx = seen[c.name]
        errs = ["EIO", "EMFILE"] if c.name == "openat" else ["EIO"]
        for err in errs:
            cases.append(Case("restore", f"start: {c.name} #{module[c.name]} {err} once",
                              [f"{c.name}:error={err}:when={idx}"], restore_want="main"))
    only_main = [h.MAIN]
    cases += [
        Case("restore", "start: every read of the main file EIO", ["read:error=EIO:when=1+"],
             paths=only_main, restore_want="backup", unreadable=(h.MAIN,), after_run_truth=True),
        Case("restore", "start: every open of the main file EIO", ["openat:error=EIO:when=1+"],
             paths=only_main, restore_want="backup", unreadable=(h.MAIN,), after_run_truth=True),
        Case("restore", "start: every read of both files EIO", ["read:error=EIO:when=1+"],
             restore_defaults_ok=True, unreadable=(h.MAIN, h.BACKUP), after_run_truth=True),
        Case("restore", "start: main damaged, every read of the backup EIO",
             ["read:error=EIO:when=1+"], paths=[h.BACKUP], seed_change="damage-main",
             restore_defaults_ok=True, unreadable=(h.BACKUP,), after_run_truth=True),
    ]
    return cases


def stuck_backup_cases():
    """A directory where the backup goes: no save can make the main file the backup. Every save
    must still replace the main file, the lost backup be logged once, no save be reported
    failed, and the restart restore the run's final save."""
    return [Case("stuck-backup", "a directory where the backup goes", [],
                 seed_change="backup-directory", restore_want="main", must_save=True)]


def run_all(runner, cases, jobs):
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        numbered = []
        for c in cases:
            runner.counter += 1
            numbered.append((c, runner.counter))
        return list(pool.map(lambda cn: runner.run_case(*cn), numbered))


def report(title, outcomes):
    rows = [[o.case.name, o.start, o.restart, "ok" if not o.problems else "; ".join(o.problems)]
            for o in outcomes]
    bad = sum(1 for o in outcomes if o.problems)
    print(f"\n## {title}: {len(outcomes)} cases, {bad} violation(s)\n")
    print(h.table(rows, ["case", "faulted start", "restart", "verdict"]))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--jobs", type=int, default=min(8, max(1, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--tables", default="single,persistent,kill,fault-kill,restore,stuck-backup")
    ap.add_argument("--keep", action="store_true", help="keep every case's directory")
    args = ap.parse_args()
    h.need_root_tools("strace")
    tables = args.tables.split(",")

    host = h.Host(args.host, args.module)
    base = h.work_base("syscall-faults")
    seed = h.prepare_seed(host, base)
    runner = Runner(host, base, seed, args.keep)

    rec_dir = os.path.join(base, "recording")
    state = os.path.join(rec_dir, "state")
    h.install_seed(state, seed)
    seen = host.run(state, RUN_SECONDS, trace_dir=os.path.join(rec_dir, "trace"), out_dir=rec_dir)
    recording = h.parse_traces(os.path.join(rec_dir, "trace"))
    groups = h.save_groups(recording)
    if seen.status != 0:
        raise h.HarnessError(f"the recording run ended with {seen.status}")
    target = choose_target(recording)
    print(f"work directory {base}")
    print(f"one save (save #{target} of a run):", " ".join(c.name for c in groups[target - 1]))
    print("start (the host, then the module):",
          " ".join(c.name for c in h.restore_calls(recording)))
    absent = [n for n in FAULT_CALLS if n not in {c.name for c in groups[target - 1]}]
    if absent:
        print("calls a save never makes:", " ".join(absent))

    sc = save_cases(recording, target)
    bad = 0
    single = []
    for t in ("single", "persistent", "kill"):
        if t in tables or (t == "single" and "fault-kill" in tables):
            outcomes = run_all(runner, sc[t], args.jobs)
            if t in tables:
                bad += report(f"{t} faults in save #{target}", outcomes)
            if t == "single":
                single = outcomes
    if "fault-kill" in tables:
        bad += report("a fault, then SIGKILL in the next save",
                      run_all(runner, fault_kill_cases(single, target), args.jobs))
    if "restore" in tables:
        bad += report("faults of the restore at start", run_all(runner, restore_cases(recording),
                                                               args.jobs))
    if "stuck-backup" in tables:
        bad += report("a backup that cannot be replaced",
                      run_all(runner, stuck_backup_cases(), args.jobs))
    print(f"\nviolations: {bad}")
    if not args.keep and bad == 0:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
