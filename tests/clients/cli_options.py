"""The `quaywire` command's option handling: bad command lines end with one error line and exit
status 2 before anything is served; --version, --help and the password sources.

    python3 cli_options.py PATH/TO/quaywire
"""

import ftplib
import os
import subprocess
import sys
import tempfile
import unittest

from quaywire_server import QuaywireServer

BINARY = None


def run(*args, env=None):
    full_env = {k: v for k, v in os.environ.items() if k != "QUAYWIRE_PASSWORD"}
    full_env.update(env or {})
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20,
                          env=full_env, stdin=subprocess.DEVNULL)


class BadCommandLines(unittest.TestCase):
    def test_refused_with_status_2_and_one_line(self):
        with tempfile.TemporaryDirectory() as home:
            cases = [
                ["--no-such-option"],
                ["-x"],
                ["-p"],
                ["-p", "http"],
                ["-p", "65536"],
                ["--encoding", "latin1"],
                ["--model", "fiber"],
                ["--max-cons", "-1"],
                ["--timeout", "soon"],
                ["-r", "60000"],
                ["-r", "60100-60000"],
                ["-d", os.path.join(home, "missing")],
                ["-d", home, "-u", "alice"],  # a user needs a password
                ["-d", home, "-P", "pw"],  # a password needs a user
                ["-d", home, "-u", "alice", "--password-file", os.path.join(home, "none")],
                ["surplus"],
            ]
            for args in cases:
                with self.subTest(args=args):
                    r = run("-i", "127.0.0.1", "-p", "0", *args) if args[0] not in ("-p",) \
                        else run(*args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith("quaywire: error: "), r.stderr)
                    self.assertEqual(r.stdout, "")


class Informational(unittest.TestCase):
    def test_version(self):
        for flag in ("-V", "--version"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout.strip(), "quaywire 1.5.9")

    def test_help_names_every_option(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for name in ("--directory", "--interface", "--port", "--username", "--password-file",
                     "--password", "--write", "--encoding", "--model", "--max-cons",
                     "--max-cons-per-ip", "--timeout", "--masquerade-address",
                     "--passive-ports", "--debug", "--version", "QUAYWIRE_PASSWORD"):
            self.assertIn(name, r.stdout)


class PasswordSources(unittest.TestCase):
    def login(self, server, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=10)
        try:
            return ftp.login("bob", password)
        finally:
            ftp.close()

    def test_environment_and_command_line(self):
        with tempfile.TemporaryDirectory() as home:
            server = QuaywireServer(BINARY, "-d", home, "-u", "bob",
                                    env={"QUAYWIRE_PASSWORD": "from-env"})
            try:
                self.assertTrue(self.login(server, "from-env").startswith("230"))
                self.assertFalse(any("warning" in line for line in server.lines))
            finally:
                server.stop()

            server = QuaywireServer(BINARY, "-d", home, "-u", "bob", "-P", "typed")
            try:
                self.assertTrue(self.login(server, "typed").startswith("230"))
                self.assertTrue(any("process list" in line for line in server.lines),
                                "\n".join(server.lines))
            finally:
                server.stop()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
