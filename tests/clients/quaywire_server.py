"""Starts the built `quaywire` command on 127.0.0.1 with port 0 and reads the port it chose
from its "serving ... on HOST:PORT" log line. Shared by the client scripts of this folder."""

import os
import re
import subprocess
import tempfile
import threading
import time

_SERVING = re.compile(r"serving .* on (?P<host>.*):(?P<port>\d+)")


class QuaywireServer:
    def __init__(self, binary, *args, env=None, startup_timeout=15.0):
        self.lines = []
        self._cond = threading.Condition()
        full_env = dict(os.environ)
        full_env.pop("QUAYWIRE_PASSWORD", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [binary, "-i", "127.0.0.1", "-p", "0", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=full_env, text=True, errors="replace")
        self._pump_thread = threading.Thread(target=self._pump, daemon=True)
        self._pump_thread.start()
        self.port = self._wait_for_port(startup_timeout)

    def _pump(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _wait_for_port(self, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    m = _SERVING.search(line)
                    if m:
                        return int(m.group("port"))
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    self.stop()
                    raise RuntimeError("server did not start:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def wait_for_line(self, needle, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(needle in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.2))
            return True

    def stop(self, sig=None, timeout=10.0):
        """Sends `sig` (default SIGTERM) and returns the exit status."""
        import signal
        if self.proc.poll() is None:
            self.proc.send_signal(sig or signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        finally:
            self._pump_thread.join(timeout)
            self.proc.stdout.close()


class ScratchServer:
    """A read-write quaywire server for one account, serving a fresh `root`, beside a `local`
    folder for what the clients fetch; `url` is the server's address. stop() removes both."""

    def __init__(self, binary, user, password, *extra_args):
        self.tmp = tempfile.TemporaryDirectory()
        try:
            self.root = os.path.join(self.tmp.name, "root")
            self.local = os.path.join(self.tmp.name, "local")
            os.mkdir(self.root)
            os.mkdir(self.local)
            self.server = QuaywireServer(binary, "-d", self.root, "-u", user, "-w", *extra_args,
                                         env={"QUAYWIRE_PASSWORD": password})
        except BaseException:
            self.tmp.cleanup()
            raise
        self.url = "ftp://127.0.0.1:%d/" % self.server.port

    def stop(self):
        try:
            self.server.stop()
        finally:
            self.tmp.cleanup()
