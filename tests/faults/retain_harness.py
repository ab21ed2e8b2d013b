"""The real host and the counter module under real storage faults: shared parts of the tables.

Each table runs `metronome run` with the counter module (whose retained COUNT, TEXT and CHECK
change in every 1 ms cycle) in a state directory of its own, makes the storage fail under it,
restarts it and asks what the restart restored. Ground truth comes from strace: every system
call of the module on the retain files is recorded, and a model of the directory replays them,
so that the harness knows every image that became whole under the main file's name (a completed
save), when, and which saves were synced. The property checked everywhere: what a start restores
is exactly one of the last two completed saves, never defaults while a completed save existed.
"""

import dataclasses
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zlib

MAIN = "retain_buffer_file"
BACKUP = "retain_buffer_file.bak"
TEMP = "retain_buffer_file.tmp"
# The names under which the module keeps a file aside that it could not read.
ASIDE_PREFIX = "retain_buffer_file"
PLC_ID = "C0FFEE42"
ID_BYTES = bytes.fromhex(PLC_ID)
# The counter module retains COUNT (UINT), TEXT (STRING, 127 bytes), CHECK (DINT).
DATA_SIZE = 2 + 127 + 4
IMAGE_SIZE = 8 + len(ID_BYTES) + DATA_SIZE + 4

DEFAULTS_TEXT = "RETAIN memory invalid - defaults used"
SAVE_FAILED_TEXT = "RETAIN save failed - previous values kept"
SAVE_AGAIN_TEXT = "RETAIN save works again"
# The start of the one warning for a run of saves whose main file could not become the backup.
BACKUP_LOST_PREFIX = "RETAIN retain_buffer_file.bak cannot be replaced"

# Exit status for "cannot run here" (ctest's SKIP_RETURN_CODE).
SKIP = 77


class HarnessError(Exception):
    """The harness itself could not do what it meant to (not a finding about the module)."""


# ---- Retain images ------------------------------------------------------------------------------


def image_valid(data):
    """True when the bytes are a retain file the counter module started with PLC_ID accepts."""
    if data is None or len(data) != IMAGE_SIZE:
        return False
    data_size, hash_size = struct.unpack_from("<II", data, 0)
    if data_size != DATA_SIZE or hash_size != len(ID_BYTES) or data[8:12] != ID_BYTES:
        return False
    return zlib.crc32(data[:-4]) == struct.unpack_from("<I", data, len(data) - 4)[0]


def image_count(data):
    return struct.unpack_from("<H", data, 8 + len(ID_BYTES))[0]


def counter_text(n):
    """TEXT that the counter program derives from COUNT n (as in counter_program.h)."""
    digits = str(n)
    body = "COUNT=" + digits + ";"
    length = 16 + n % 100
    k = 0
    while len(body) < length:
        body += digits[k % len(digits)]
        k += 1
    return body[:length]


def counter_check(n):
    v = ((n * 2654435761) & 0xFFFFFFFF) ^ 0x5A5A5A5A
    return v - (1 << 32) if v & 0x80000000 else v


def image_consistent(data):
    """True when TEXT and CHECK of the image are the ones its COUNT gives: a whole save."""
    off = 8 + len(ID_BYTES)
    n = struct.unpack_from("<H", data, off)[0]
    length = data[off + 2]
    text = data[off + 3 : off + 3 + length].decode("latin-1")
    rest = data[off + 3 + length : off + 2 + 127]
    check = struct.unpack_from("<i", data, off + 2 + 127)[0]
    return text == counter_text(n) and not any(rest) and check == counter_check(n)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def first_valid(directory):
    """The image a start would restore from the directory: the first valid of main and backup."""
    for name in (MAIN, BACKUP):
        data = read_file(os.path.join(directory, name))
        if image_valid(data):
            return data
    return None


# ---- strace records and the directory model -----------------------------------------------------

TRACED = [
    "openat", "open", "creat", "read", "pread64", "write", "pwrite64", "writev", "lseek", "close",
    "dup2", "dup3", "rename", "renameat", "renameat2", "unlink", "unlinkat", "ftruncate", "fsync",
    "fdatasync", "sync_file_range", "syncfs", "fstat", "newfstatat", "chdir",
]

LINE = re.compile(
    r"^(?P<ts>\d+\.\d+) (?P<name>\w+)\((?P<args>.*)\) += (?P<ret>-?\d+|\?|0x[0-9a-f]+)"
    r"(?: (?P<errno>E[A-Z0-9]+) \([^)]*\))?(?P<injected> \(INJECTED[^)]*\))?.*?"
    r"(?: <(?P<dur>[\d.]+)>)?$"
)


@dataclasses.dataclass
class Call:
    ts: float
    end: float
    tid: int
    name: str
    args: list
    ret: int  # None for a call that never returned (the process died in it)
    errno: str
    injected: bool


def split_args(text):
    out, depth, cur, in_str = [], 0, [], False
    i = 0
    while i < len(text):
        c = text[i]
        if in_str:
            cur.append(c)
            if c == "\\":
                cur.append(text[i + 1])
                i += 1
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
            cur.append(c)
        elif c in "{[":
            depth += 1
            cur.append(c)
        elif c in "}]":
            depth -= 1
            cur.append(c)
        elif c == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur:
        out.append("".join(cur).strip())
    return out


def string_arg(arg):
    """Bytes of a string argument printed with -xx; None when it is not a string."""
    if not arg.startswith('"'):
        return None
    body = arg[1 : arg.rindex('"')]
    return bytes.fromhex(body.replace("\\x", ""))


def parse_traces(trace_dir):
    """Every recorded call of every thread, in time order."""
    calls = []
    for entry in os.listdir(trace_dir):
        if not entry.startswith("t."):
            continue
        tid = int(entry[2:])
        with open(os.path.join(trace_dir, entry), errors="replace") as f:
            for line in f:
                m = LINE.match(line.rstrip("\n"))
                if not m:
                    continue
                ret = m.group("ret")
                value = None if ret == "?" else int(ret, 0)
                ts = float(m.group("ts"))
                dur = float(m.group("dur")) if m.group("dur") else 0.0
                calls.append(
                    Call(ts, ts + dur, tid, m.group("name"), split_args(m.group("args")), value,
                         m.group("errno"), bool(m.group("injected")))
                )
    calls.sort(key=lambda c: (c.ts, c.tid))
    return calls


@dataclasses.dataclass
class Completed:
    at: float  # when the image became whole under the main file's name
    image: bytes
    synced_at: float = None  # when its data and the directory entry were both synced


class DirModel:
    """The retain files as the recorded calls leave them, for any moment of the run.

    Files are inodes with contents; names and descriptors point at them. Only calls that
    returned success change anything: an injected fault never ran, and a call the process died
    in is taken as not run (strace kills before the call).
    """

    def __init__(self, seed_images):
        self.inodes = {}
        self.names = {}
        self.fds = {}  # fd -> [inode or None (a directory, /dev/null...), position]
        self.next_inode = 1
        self.synced_inodes = set()
        self.completed = []
        self.pending_sync = None  # the last completed image whose entry is not yet synced
        for name, data in seed_images.items():
            if data is not None:
                self.names[name] = self._new(bytearray(data))
                self.synced_inodes.add(self.names[name])

    def _new(self, data):
        ino = self.next_inode
        self.next_inode += 1
        self.inodes[ino] = data
        return ino

    def content(self, name):
        ino = self.names.get(name)
        return None if ino is None else bytes(self.inodes[ino])

    def apply(self, c):
        if c.ret is None or c.ret < 0 or c.injected:
            return
        a = c.args
        n = c.name
        if n in ("openat", "open", "creat"):
            path = string_arg(a[1] if n == "openat" else a[0]).decode("latin-1")
            flags = a[2] if n == "openat" else (a[1] if n == "open" else "O_CREAT|O_TRUNC")
            name = os.path.basename(path)
            if "O_DIRECTORY" in flags or path in (".", ""):
                self.fds[c.ret] = [None, 0]
                return
            ino = self.names.get(name)
            if ino is None:
                ino = self._new(bytearray())
                self.names[name] = ino
            elif "O_TRUNC" in flags:
                self.inodes[ino] = bytearray()
                self.synced_inodes.discard(ino)
            self.fds[c.ret] = [ino, 0]
        elif n in ("write", "pwrite64"):
            fd = int(a[0])
            ent = self.fds.get(fd)
            if ent is None or ent[0] is None:
                return
            data = string_arg(a[1])[: c.ret]
            pos = int(a[3]) if n == "pwrite64" else ent[1]
            buf = self.inodes[ent[0]]
            if len(buf) < pos:
                buf.extend(b"\0" * (pos - len(buf)))
            buf[pos : pos + len(data)] = data
            self.synced_inodes.discard(ent[0])
            if n == "write":
                ent[1] = pos + len(data)
        elif n == "lseek":
            ent = self.fds.get(int(a[0]))
            if ent is not None:
                ent[1] = c.ret
        elif n in ("read", "pread64"):
            ent = self.fds.get(int(a[0]))
            if ent is not None and n == "read":
                ent[1] += c.ret
        elif n == "close":
            self.fds.pop(int(a[0]), None)
        elif n in ("dup2", "dup3"):
            old, new = int(a[0]), int(a[1])
            if old in self.fds:
                self.fds[new] = self.fds[old]
            else:
                self.fds.pop(new, None)
        elif n in ("rename", "renameat", "renameat2"):
            if n == "rename":
                src, dst = string_arg(a[0]), string_arg(a[1])
            else:
                src, dst = string_arg(a[1]), string_arg(a[3])
            src = os.path.basename(src.decode("latin-1"))
            dst = os.path.basename(dst.decode("latin-1"))
            if src in self.names:
                self.names[dst] = self.names.pop(src)
        elif n in ("unlink", "unlinkat"):
            path = string_arg(a[0] if n == "unlink" else a[1]).decode("latin-1")
            self.names.pop(os.path.basename(path), None)
        elif n == "ftruncate":
            ent = self.fds.get(int(a[0]))
            if ent is not None and ent[0] is not None:
                buf = self.inodes[ent[0]]
                size = int(a[1])
                del buf[size:]
                buf.extend(b"\0" * (size - len(buf)))
        elif n in ("fsync", "fdatasync"):
            ent = self.fds.get(int(a[0]))
            if ent is not None and ent[0] is not None:
                self.synced_inodes.add(ent[0])
            elif ent is not None and n == "fsync" and self.pending_sync is not None:
                # A directory sync: the main file's entry is durable, and with it its image if
                # the data was synced first.
                ino = self.names.get(MAIN)
                p = self.pending_sync
                if ino is not None and ino in self.synced_inodes and self.content(MAIN) == p.image:
                    p.synced_at = c.end
                    self.pending_sync = None
        main = self.content(MAIN)
        if image_valid(main) and (not self.completed or self.completed[-1].image != main):
            self.completed.append(Completed(c.end, main))
            self.pending_sync = self.completed[-1]



def replay(calls, seed_images):
    """The directory model after the calls, from the directory as it was before the run."""
    model = DirModel(seed_images)
    for c in calls:
        model.apply(c)
    return model


def seed_completed(seed_images):
    """The completed saves a directory held before the run: backup first, then main."""
    out = []
    for name in (BACKUP, MAIN):
        data = seed_images.get(name)
        if image_valid(data):
            out.append(Completed(0.0, data, 0.0))
    return out


def main_tid(calls):
    """The host's main thread: the one that entered the state directory."""
    for c in calls:
        if c.name == "chdir":
            return c.tid
    return min(c.tid for c in calls) if calls else None


def save_groups(calls, gap=0.3):
    """The calls of the threads other than the main one, cut into saves at pauses between one
    call's return and the next call (a slow sync inside a save is no pause; saves come a second
    apart, the final one half a second after the last periodic one)."""
    mt = main_tid(calls)
    groups = []
    for c in calls:
        if c.tid == mt or c.name in ("newfstatat", "fstat", "chdir"):
            continue
        if groups and c.ts - groups[-1][-1].end < gap and c.tid == groups[-1][-1].tid:
            groups[-1].append(c)
        else:
            groups.append([c])
    return groups


def restore_calls(calls):
    """The calls of the main thread: the host's own look at the files (by absolute name), then,
    after it entered the state directory, the module's restore at start."""
    mt = main_tid(calls)
    return [c for c in calls if c.tid == mt and c.name not in ("newfstatat", "fstat")]


# ---- Running the host ---------------------------------------------------------------------------


@dataclasses.dataclass
class Seen:
    """What one run of the host showed."""

    status: int  # exit status, or -signal
    restored_defaults: bool
    restored_count: int  # None when no snapshot came
    warnings: list
    infos: list
    stderr_lines: list
    timed_out: bool = False


RESTORE_LINE = re.compile(r"^t=\S+ tick=(\d+) COUNT (\d+)(?: -> (\d+))?$")
LOG_LINE = re.compile(r"^t=\S+ tick=\d+ log (\w+) #\d+: (.*)$")


def parse_output(stdout, stderr, status, timed_out=False):
    restored = None
    warnings, infos = [], []
    for line in stdout.splitlines():
        m = RESTORE_LINE.match(line)
        if m and restored is None:
            tick, value = int(m.group(1)), int(m.group(3) or m.group(2))
            restored = (value - tick) % 65536
            continue
        m = LOG_LINE.match(line)
        if m:
            (warnings if m.group(1) == "WARNING" else infos).append(m.group(2))
    module_lines = [
        ln for ln in stderr.splitlines() if ln and not ln.startswith("strace:") and "metronome:" not in ln
    ]
    return Seen(status, DEFAULTS_TEXT in warnings, restored, warnings, infos, module_lines, timed_out)


class Host:
    def __init__(self, program, module):
        self.program = os.path.abspath(program)
        self.module = os.path.abspath(module)

    def command(self, state, seconds):
        return [
            self.program, "run", "--module", self.module, "--id", PLC_ID, "--state", state,
            "--trace", "COUNT", "--force", "PY_ENABLE=FALSE", "--for", f"{int(seconds * 1000)}ms",
        ]

    def strace_prefix(self, state, trace_dir, injections=(), paths=None):
        state = os.path.abspath(state)
        names = paths if paths is not None else [MAIN, BACKUP, TEMP, ".", "ASIDE"]
        cmd = ["strace", "-qq", "-ff", "-ttt", "-T", "-xx", "-s", "1048576", "-o",
               os.path.join(trace_dir, "t"), "-e", "trace=" + ",".join(TRACED)]
        for name in names:
            if name == "ASIDE":
                continue
            cmd += ["-P", name, "-P", state if name == "." else os.path.join(state, name)]
        for inj in injections:
            cmd += ["-e", "inject=" + inj]
        return cmd

    def start(self, state, seconds, trace_dir=None, injections=(), paths=None, out_dir=None):
        """Starts a run; returns (process, stdout path, stderr path)."""
        os.makedirs(state, exist_ok=True)
        cmd = self.command(os.path.abspath(state), seconds)
        if trace_dir is not None:
            os.makedirs(trace_dir, exist_ok=True)
            cmd = self.strace_prefix(state, trace_dir, injections, paths) + ["--"] + cmd
        out_dir = out_dir or os.path.dirname(os.path.abspath(state))
        out = os.path.join(out_dir, "stdout.txt")
        err = os.path.join(out_dir, "stderr.txt")
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(cmd, cwd=state, stdout=o, stderr=e, start_new_session=True)
        return proc, out, err

    def finish(self, proc, out, err, timeout):
        timed_out = False
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            status = proc.wait()
        with open(out, errors="replace") as f:
            stdout = f.read()
        with open(err, errors="replace") as f:
            stderr = f.read()
        return parse_output(stdout, stderr, status, timed_out)

    def run(self, state, seconds, trace_dir=None, injections=(), paths=None, out_dir=None,
            timeout=None):
        proc, out, err = self.start(state, seconds, trace_dir, injections, paths, out_dir)
        return self.finish(proc, out, err, timeout or seconds + 30)

    def probe(self, state, out_dir):
        """A plain restart, to see what it restores."""
        return self.run(state, 0.15, out_dir=out_dir, timeout=30)


def prepare_seed(host, base):
    """A state directory with a main file and a backup from an earlier run (two whole saves)."""
    seed = os.path.join(base, "seed")
    state = os.path.join(seed, "state")
    shutil.rmtree(seed, ignore_errors=True)
    os.makedirs(state)
    seen = host.run(state, 1.6, out_dir=seed)
    images = {n: read_file(os.path.join(state, n)) for n in (MAIN, BACKUP)}
    if seen.status != 0 or not all(image_valid(v) for v in images.values()):
        raise HarnessError("the seed run did not leave a valid main file and backup")
    return images


def install_seed(state, images):
    os.makedirs(state, exist_ok=True)
    for name, data in images.items():
        with open(os.path.join(state, name), "wb") as f:
            f.write(data)


# ---- The property -------------------------------------------------------------------------------


def restore_verdict(seen, completed, defaults_allowed=False, want=None):
    """None when the start restored one of the last two completed saves, else what went wrong.

    completed: the completed saves before that start, oldest first. defaults_allowed: no whole
    file could be read at that start (the case made them unreadable). want: the one image this
    start must restore (a stricter expectation than the last two)."""
    if seen.timed_out:
        return "the host did not end in time"
    if seen.restored_count is None:
        return f"no snapshot came (exit {seen.status})"
    if seen.restored_defaults:
        if completed and not defaults_allowed:
            return f"defaults while {len(completed)} completed save(s) existed"
        return None
    if not completed:
        return f"restored COUNT {seen.restored_count} though no save was ever completed"
    if want is not None:
        if seen.restored_count != image_count(want):
            return f"restored COUNT {seen.restored_count}, expected {image_count(want)}"
        return None
    last_two = [image_count(c.image) for c in completed[-2:]]
    if seen.restored_count not in last_two:
        return f"restored COUNT {seen.restored_count}, not one of the last two saves {last_two}"
    return None


def log_verdict(seen, failure_runs, recovered_runs, lost_runs=0):
    """None when the failed saves were reported as promised: one warning per run of failures on
    the log and on the console, one info line for each run that a successful save ended; and one
    warning per run of saves whose main file could not become the backup."""
    failed = sum(1 for w in seen.warnings if w == SAVE_FAILED_TEXT)
    again = sum(1 for i in seen.infos if i == SAVE_AGAIN_TEXT)
    lost = sum(1 for w in seen.warnings if w.startswith(BACKUP_LOST_PREFIX))
    console = sum(1 for ln in seen.stderr_lines if "retain" in ln.lower())
    problems = []
    if failed != failure_runs:
        problems.append(f"{failed} '{SAVE_FAILED_TEXT}' for {failure_runs} run(s) of failed saves")
    if again != recovered_runs:
        problems.append(f"{again} '{SAVE_AGAIN_TEXT}' for {recovered_runs} recovered run(s)")
    if lost != lost_runs:
        problems.append(f"{lost} '{BACKUP_LOST_PREFIX}' for {lost_runs} run(s) of lost backups")
    if console != failure_runs:
        problems.append(f"{console} console line(s) for {failure_runs} run(s) of failed saves")
    return "; ".join(problems) or None


def rename_names(c):
    """(source, destination) base names of a rename call."""
    if c.name == "rename":
        src, dst = string_arg(c.args[0]), string_arg(c.args[1])
    else:
        src, dst = string_arg(c.args[1]), string_arg(c.args[3])
    return os.path.basename(src.decode("latin-1")), os.path.basename(dst.decode("latin-1"))


def is_rotation(c):
    """The rename that makes the main file the backup."""
    return c.name in ("rename", "renameat", "renameat2") and rename_names(c) == (MAIN, BACKUP)


def call_failed(c):
    """A call that failed: an injected fault or a real error. A rename or an unlink of a file
    that is not there is no failure (the first save has no main file)."""
    return c.ret is not None and c.ret < 0 and c.errno != "ENOENT"


def group_failed(group):
    """True when a call of the save failed. A rotation that failed costs the backup, not the
    save: the new file replaces the main file all the same."""
    return any(call_failed(c) and not is_rotation(c) for c in group)


def failure_runs(groups):
    """Runs of failed saves among the recorded save groups. Returns (runs, runs ended by a
    successful save)."""
    runs = recovered = 0
    in_run = False
    for g in groups:
        failed = group_failed(g)
        if failed and not in_run:
            runs += 1
            in_run = True
        elif not failed and in_run:
            recovered += 1
            in_run = False
    return runs, recovered


def lost_backup_runs(groups):
    """Runs of saves whose rotation failed, each ended by a rotation that worked."""
    runs = 0
    in_run = False
    for g in groups:
        for c in g:
            if not is_rotation(c) or c.ret is None:
                continue
            if call_failed(c) and not in_run:
                runs += 1
                in_run = True
            elif c.ret == 0:
                in_run = False
    return runs


def need_root_tools(*tools):
    """Exits with SKIP unless the harness runs as root with the tools it needs."""
    if os.geteuid() != 0:
        print("needs root (mounts, loop devices, strace of the host)")
        raise SystemExit(SKIP)
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"needs {tool} (scripts/deps.sh installs it)")
            raise SystemExit(SKIP)


def work_base(prefix):
    return tempfile.mkdtemp(prefix=f"metronome-{prefix}-")


def table(rows, header):
    """A plain-text table, column widths from the contents."""
    cells = [header] + [[str(x) for x in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    lines = []
    for k, r in enumerate(cells):
        lines.append("| " + " | ".join(x.ljust(w) for x, w in zip(r, widths)) + " |")
        if k == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def now():
    return time.time()
