"""host_process.py - one `metronome run` in a directory of its own, for the host's test suites.

The process runs with its working directory in a fresh temporary directory, its standard output
and error in files there, and no standard input. stop() ends it as the service manager or Ctrl-C
would (SIGTERM, then a kill after a minute); close() kills what still runs and removes the
directory.
"""

import shutil
import signal
import subprocess
import tempfile


class HostProcess:
    def __init__(self, cmd, dir_prefix):
        self.dir = tempfile.mkdtemp(prefix=dir_prefix)
        self.out_path = self.dir + "/stdout.txt"
        self.err_path = self.dir + "/stderr.txt"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        """Stops the run with SIGTERM; returns (exit status, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        return status, self.output(), self.errors()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
