"""Python's ftplib against the built `quaywire` command: login, PWD, NOOP, QUIT, a refused
login, anonymous read-only access, and a clean stop on SIGINT and SIGTERM.

    python3 ftplib_session.py PATH/TO/quaywire
"""

import ftplib
import os
import signal
import sys
import tempfile
import unittest

from quaywire_server import QuaywireServer

BINARY = None
USER, PASSWORD = "alice", "s3cret word"


class LoggedInSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.pwfile = os.path.join(cls.home.name, "..", os.path.basename(cls.home.name) + ".pw")
        with open(cls.pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        cls.server = QuaywireServer(BINARY, "-d", cls.home.name, "-u", USER,
                                    "--password-file", cls.pwfile, "--timeout", "30")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        os.unlink(cls.pwfile)
        cls.home.cleanup()

    def connect(self):
        ftp = ftplib.FTP()
        welcome = ftp.connect("127.0.0.1", self.server.port, timeout=10)
        self.addCleanup(ftp.close)
        return ftp, welcome

    def test_login_pwd_noop_quit(self):
        ftp, welcome = self.connect()
        self.assertEqual(welcome, "220 quaywire 1.5.9 ready.")
        self.assertTrue(ftp.login(USER, PASSWORD).startswith("230"))
        self.assertEqual(ftp.pwd(), "/")
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
        self.assertTrue(ftp.quit().startswith("221"))

    def test_wrong_password_is_refused(self):
        ftp, _ = self.connect()
        with self.assertRaises(ftplib.error_perm) as ctx:
            ftp.login(USER, "not the password")
        self.assertTrue(str(ctx.exception).startswith("530"), str(ctx.exception))
        # The session is still usable after one refusal.
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))

    def test_anonymous_is_refused_when_a_user_is_set(self):
        ftp, _ = self.connect()
        with self.assertRaises(ftplib.error_perm):
            ftp.login("anonymous", "guest@")


class AnonymousReadOnly(unittest.TestCase):
    def test_anonymous_login_cannot_write(self):
        with tempfile.TemporaryDirectory() as home:
            server = QuaywireServer(BINARY, "-d", home)
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", server.port, timeout=10)
                self.assertTrue(ftp.login().startswith("230"))
                with self.assertRaises(ftplib.error_perm) as ctx:
                    ftp.mkd("new")
                self.assertTrue(str(ctx.exception).startswith("550"), str(ctx.exception))
                self.assertFalse(os.path.exists(os.path.join(home, "new")))
                ftp.quit()
            finally:
                server.stop()


class Stopping(unittest.TestCase):
    def test_signals_stop_the_server_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for model in ("async", "thread", "process"):
                with self.subTest(signal=sig.name, model=model), \
                        tempfile.TemporaryDirectory() as home:
                    server = QuaywireServer(BINARY, "-d", home, "--model", model)
                    ftp = ftplib.FTP()
                    ftp.connect("127.0.0.1", server.port, timeout=10)
                    ftp.login()
                    status = server.stop(sig)
                    ftp.close()
                    self.assertEqual(status, 0, "\n".join(server.lines))
                    self.assertTrue(any(">>> shutting down FTP server" in line
                                        for line in server.lines), "\n".join(server.lines))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
