"""File transfers with real clients against the built `quaywire` command: curl (download,
upload, append, resume, active and both passive modes), lftp (mirror of a tree both ways) and
Python's ftplib (binary and ASCII), plus the masquerade address and passive port range options.

    python3 transfers.py PATH/TO/quaywire
"""

import filecmp
import ftplib
import io
import os
import random
import shutil
import subprocess
import sys
import unittest

from quaywire_server import ScratchServer

BINARY = None
USER, PASSWORD = "carol", "pw"


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def run(args, timeout=120):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, text=True, errors="replace")


class Served(unittest.TestCase):
    """One read-write server per test class on a fresh directory."""

    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchServer(BINARY, USER, PASSWORD, *cls.extra_args)
        cls.root, cls.local, cls.server, cls.url = (
            cls.scratch.root, cls.scratch.local, cls.scratch.server, cls.scratch.url)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.stop()

    def put_server_file(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def server_file(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def local_file(self, name, data=None):
        path = os.path.join(self.local, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class Curl(Served):
    def curl(self, *args):
        r = run(["curl", "-sS", "--max-time", "60", "-u", USER + ":" + PASSWORD, *args])
        self.assertEqual(r.returncode, 0, r.stdout)
        return r

    def test_download_in_every_mode(self):
        data = random_bytes(3_000_003, 1)
        self.put_server_file("big.bin", data)
        for name, mode in [("epsv", []), ("pasv", ["--disable-epsv"]),
                           ("active", ["-P", "127.0.0.1"]),
                           ("active-eprt", ["-P", "127.0.0.1", "--disable-eprt"])]:
            with self.subTest(mode=name):
                out = self.local_file("dl-" + name)
                self.curl(*mode, self.url + "big.bin", "-o", out)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_upload_append_and_resume(self):
        first = random_bytes(500_000, 2)
        second = random_bytes(70_000, 3)
        self.curl("-T", self.local_file("up", first), self.url + "up.bin")
        self.assertEqual(self.server_file("up.bin"), first)
        self.curl("--append", "-T", self.local_file("more", second), self.url + "up.bin")
        self.assertEqual(self.server_file("up.bin"), first + second)
        # Resume a download from what is already there.
        whole = first + second
        partial = self.local_file("resume", whole[:123_457])
        self.curl("-C", "-", "-o", partial, self.url + "up.bin")
        with open(partial, "rb") as f:
            self.assertEqual(f.read(), whole)
        # Resume an upload (REST, then STOR at the server's size).
        self.put_server_file("half.bin", whole[:200_000])
        self.curl("-C", "-", "-T", self.local_file("full", whole), self.url + "half.bin")
        self.assertEqual(self.server_file("half.bin"), whole)

    def test_active_upload(self):
        data = random_bytes(800_000, 4)
        self.curl("-P", "127.0.0.1", "-T", self.local_file("act", data), self.url + "act.bin")
        self.assertEqual(self.server_file("act.bin"), data)


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class Lftp(Served):
    def lftp(self, script):
        r = run(["lftp", "-u", USER + "," + PASSWORD, "-e",
                 "set net:max-retries 1; set net:timeout 20; " + script + "; quit",
                 self.url], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)

    def assertSameTree(self, a, b):
        cmp = filecmp.dircmp(a, b)
        pending = [cmp]
        while pending:
            c = pending.pop()
            self.assertEqual((c.left_only, c.right_only, c.funny_files), ([], [], []), c.left)
            _, mismatch, errors = filecmp.cmpfiles(c.left, c.right, c.common_files, shallow=False)
            self.assertEqual((mismatch, errors), ([], []), c.left)
            pending.extend(c.subdirs.values())

    def make_tree(self, top, files):
        rnd = random.Random(5)
        for i in range(files):
            d = os.path.join(top, "d%d" % (i % 9), "e%d" % (i % 3))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%d.bin" % i), "wb") as f:
                f.write(rnd.randbytes(rnd.choice([0, 1, 100, 4096, 65536, 200_000])))

    def test_mirror_down_and_up(self):
        self.make_tree(os.path.join(self.root, "tree"), 300)
        down = os.path.join(self.local, "down")
        self.lftp("mirror tree " + down)
        self.assertSameTree(os.path.join(self.root, "tree"), down)

        up_src = os.path.join(self.local, "src")
        self.make_tree(up_src, 300)
        self.lftp("mirror -R " + up_src + " uploaded")
        self.assertSameTree(up_src, os.path.join(self.root, "uploaded"))


class Ftplib(Served):
    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=20)
        ftp.login(USER, PASSWORD)
        self.addCleanup(ftp.close)
        return ftp

    def test_binary_both_ways(self):
        data = random_bytes(1_000_000, 6)
        ftp = self.connect()
        self.assertTrue(ftp.storbinary("STOR b.bin", io.BytesIO(data)).startswith("226"))
        self.assertEqual(self.server_file("b.bin"), data)
        got = io.BytesIO()
        self.assertTrue(ftp.retrbinary("RETR b.bin", got.write).startswith("226"))
        self.assertEqual(got.getvalue(), data)
        # Active mode too.
        ftp.set_pasv(False)
        got = io.BytesIO()
        ftp.retrbinary("RETR b.bin", got.write, rest=999_000)
        self.assertEqual(got.getvalue(), data[999_000:])

    def test_ascii_lines(self):
        text = "".join("line %d\n" % i for i in range(50_000)) + "last line without end"
        self.put_server_file("t.txt", text.encode())
        ftp = self.connect()
        lines = []
        self.assertTrue(ftp.retrlines("RETR t.txt", lines.append).startswith("226"))
        self.assertEqual(lines, text.split("\n"))
        # Uploaded lines arrive with the host's line ends.
        ftp.storlines("STOR u.txt", io.BytesIO(b"a\r\nb\nc\r\n"))
        self.assertEqual(self.server_file("u.txt"), b"a\nb\nc\n")

    def test_stou_and_abort(self):
        ftp = self.connect()
        ftp.voidcmd("TYPE I")
        conn, _ = ftp.ntransfercmd("STOU")
        conn.sendall(b"unique")
        conn.close()
        self.assertTrue(ftp.voidresp().startswith("226"))
        names = [n for n in os.listdir(self.root) if n.startswith("ftpd.")]
        self.assertEqual(len(names), 1)
        self.assertEqual(self.server_file(names[0]), b"unique")
        self.put_server_file("big.bin", random_bytes(20_000_000, 7))
        conn = ftp.transfercmd("RETR big.bin")
        conn.recv(1000)
        resp = ftp.abort()
        conn.close()
        self.assertEqual(resp, "426 Transfer aborted via ABOR.")
        self.assertEqual(ftp.getresp(), "226 ABOR command successful.")
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))


class ServerOptions(Served):
    @classmethod
    def setUpClass(cls):
        # A free port for the one-port range.
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        cls.passive_port = s.getsockname()[1]
        s.close()
        cls.extra_args = ("-n", "203.0.113.7", "-r", "%d-%d" % (cls.passive_port, cls.passive_port))
        super().setUpClass()

    def test_masquerade_address_and_passive_ports(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=20)
        self.addCleanup(ftp.close)
        ftp.login(USER, PASSWORD)
        resp = ftp.sendcmd("PASV")
        self.assertEqual(resp, "227 Entering passive mode (203,0,113,7,%d,%d)."
                         % (self.passive_port // 256, self.passive_port % 256))
        self.assertEqual(ftp.sendcmd("EPSV"),
                         "229 Entering extended passive mode (|||%d|)." % self.passive_port)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
