"""Directories and listings with real clients against the built `quaywire` command: lftp (ls,
cls, mkdir, rm, mv, cd, mirror), curl (name list and directory listing), Python's ftplib (MLSD
facts, NLST, SIZE, MDTM) and a GBK session creating and listing a Chinese name.

    python3 listings.py PATH/TO/quaywire
"""

import calendar
import ftplib
import os
import shutil
import subprocess
import sys
import time
import unittest

from quaywire_server import ScratchServer

BINARY = None
USER, PASSWORD = "dora", "pw"


def run(args, timeout=120):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, text=True, errors="replace")


def write(path, data=b""):
    with open(path, "wb") as f:
        f.write(data)


class Served(unittest.TestCase):
    """A read-write server on a fresh directory for each test."""

    extra_args = ()

    def setUp(self):
        scratch = ScratchServer(BINARY, USER, PASSWORD, *self.extra_args)
        self.addCleanup(scratch.stop)
        self.root, self.local, self.server, self.url = (
            scratch.root, scratch.local, scratch.server, scratch.url)

    def ftp(self, encoding="utf-8"):
        ftp = ftplib.FTP(encoding=encoding)
        ftp.connect("127.0.0.1", self.server.port, timeout=20)
        ftp.login(USER, PASSWORD)
        self.addCleanup(ftp.close)
        return ftp


@unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
class Lftp(Served):
    def lftp(self, script):
        r = run(["lftp", "-u", USER + "," + PASSWORD, "-e",
                 "set net:max-retries 1; set net:timeout 20; " + script + "; quit", self.url])
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout

    def test_ls_and_cls(self):
        write(os.path.join(self.root, "b.txt"), b"12345")
        write(os.path.join(self.root, "A b.txt"))
        os.mkdir(os.path.join(self.root, "sub"))
        lines = self.lftp("ls").splitlines()
        self.assertEqual([l.split(None, 8)[8] for l in lines], ["A b.txt", "b.txt", "sub"])
        self.assertTrue(lines[2].startswith("d"), lines)
        self.assertEqual(lines[1].split()[4], "5")
        self.assertEqual(sorted(self.lftp("cls -1").splitlines()), ["A b.txt", "b.txt", "sub/"])

    def test_mkdir_cd_mv_rm(self):
        write(os.path.join(self.root, "old.txt"), b"x")
        out = self.lftp("mkdir -p new/deeper; cd new; mv /old.txt deeper/moved.txt; "
                        "cd deeper; pwd; cls -1; rm moved.txt; cd ..; rmdir deeper; cls -1")
        self.assertIn("/new/deeper", out)
        self.assertIn("moved.txt", out)
        self.assertEqual(os.listdir(self.root), ["new"])
        self.assertEqual(os.listdir(os.path.join(self.root, "new")), [])

    def test_mirror_lists_every_directory(self):
        names = ["plain", "with blank", "ümlaut", "日本"]
        for n in names:
            d = os.path.join(self.root, "tree", n)
            os.makedirs(d)
            write(os.path.join(d, n + ".dat"), n.encode() * 100)
        self.lftp("mirror tree " + os.path.join(self.local, "tree"))
        for n in names:
            with open(os.path.join(self.local, "tree", n, n + ".dat"), "rb") as f:
                self.assertEqual(f.read(), n.encode() * 100)


@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class Curl(Served):
    def curl(self, *args):
        r = run(["curl", "-sS", "--max-time", "60", "-u", USER + ":" + PASSWORD, *args])
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout

    def test_list_only_and_directory_url(self):
        os.mkdir(os.path.join(self.root, "pub"))
        for n in ("b", "a", "C"):
            write(os.path.join(self.root, "pub", n), n.encode())
        self.assertEqual(self.curl("--list-only", self.url + "pub/").splitlines(), ["C", "a", "b"])
        lines = self.curl(self.url + "pub/").splitlines()
        self.assertEqual([l.split()[-1] for l in lines], ["C", "a", "b"])
        self.assertTrue(all(l.startswith("-rw") for l in lines), lines)


class Ftplib(Served):
    def test_mlsd_facts(self):
        write(os.path.join(self.root, "f.bin"), b"x" * 321)
        os.mkdir(os.path.join(self.root, "d"))
        ftp = self.ftp()
        entries = dict(ftp.mlsd())
        self.assertEqual(sorted(entries), ["d", "f.bin"])
        f = entries["f.bin"]
        self.assertEqual((f["type"], f["size"], f["perm"]), ("file", "321", "radfwMT"))
        st = os.stat(os.path.join(self.root, "f.bin"))
        self.assertEqual(f["modify"], time.strftime("%Y%m%d%H%M%S", time.gmtime(st.st_mtime)))
        self.assertEqual(f["unique"], "%xg%x" % (st.st_dev, st.st_ino))
        self.assertEqual(entries["d"]["type"], "dir")
        # ftplib asks for the facts with OPTS MLST first.
        chosen = dict(ftp.mlsd(facts=["size", "type"]))
        self.assertEqual(chosen["f.bin"], {"size": "321", "type": "file"})

    def test_nlst_size_mdtm(self):
        for n in ("b", "B", "a"):
            write(os.path.join(self.root, n), b"12")
        os.utime(os.path.join(self.root, "a"), (0, calendar.timegm((2021, 3, 4, 5, 6, 7))))
        ftp = self.ftp()
        self.assertEqual(ftp.nlst(), ["B", "a", "b"])
        with self.assertRaises(ftplib.error_perm) as ctx:
            ftp.size("a")
        self.assertEqual(str(ctx.exception), "550 SIZE not allowed in ASCII mode.")
        ftp.voidcmd("TYPE I")
        self.assertEqual(ftp.size("a"), 2)
        self.assertEqual(ftp.sendcmd("MDTM a"), "213 20210304050607")


class GbkSession(Served):
    extra_args = ("--encoding", "gbk")

    def test_chinese_names_travel_in_gbk_and_rest_in_utf8(self):
        name = "中文目录"
        ftp = self.ftp(encoding="gbk")
        self.assertEqual(ftp.mkd(name), "/" + name)
        # The host holds the name in UTF-8.
        self.assertEqual(os.listdir(os.fsencode(self.root)), [name.encode("utf-8")])
        self.assertEqual(ftp.nlst(), [name])
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].endswith(" " + name), lines)
        self.assertEqual(ftp.cwd(name), '250 "/%s" is the current directory.' % name)
        self.assertEqual(ftp.pwd(), "/" + name)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
