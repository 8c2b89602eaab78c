#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""paramiko's SFTPClient against the server on its standard streams.

Each request goes through paramiko's own client code; every result is checked
against the file system the server serves.
"""

import sys

sys.dont_write_bytecode = True

import errno
import os
import select
import stat
import subprocess
import time
import unittest

from interop_util import Scratch, random_bytes, read_file, scaled, server_command, write_file

try:
    import paramiko
    from paramiko import sftp as sftp_codes
except ImportError:
    raise SystemExit("paramiko not found: install the Debian package python3-paramiko")

GIB = 1 << 30
UMASK = 0o022


class PipeChannel:
    """The channel paramiko needs (send, recv, close, get_name) over the
    server's standard input and output."""

    def __init__(self, process):
        self._process = process

    def send(self, data):
        return os.write(self._process.stdin.fileno(), data)

    def recv(self, n):
        return os.read(self._process.stdout.fileno(), n)

    def recv_ready(self):
        return bool(select.select([self._process.stdout.fileno()], [], [], 0)[0])

    def close(self):
        if not self._process.stdin.closed:
            self._process.stdin.close()

    def get_name(self):
        return "stdsftp"


class ParamikoCase(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.cleanup)
        self.server = subprocess.Popen(
            server_command(), cwd=self.s.remote, bufsize=0,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={**os.environ, "TZ": "UTC", "PWD": self.s.remote},
            preexec_fn=lambda: os.umask(UMASK))
        self.addCleanup(self.stop_server)
        self.sftp = paramiko.SFTPClient(PipeChannel(self.server))

    def stop_server(self):
        self.sftp.close()
        try:
            status = self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
            self.fail("the server did not end when its input ended")
        err = self.server.stderr.read()
        self.server.stdout.close()
        self.server.stderr.close()
        self.assertEqual((status, err), (0, b""))

    def R(self, *parts):
        return self.s.R(*parts)

    def assertStatusError(self, call, code_errno, text):
        """paramiko raises IOError with the server's status message."""
        with self.assertRaises(IOError) as cm:
            call()
        if code_errno is not None:
            self.assertEqual(cm.exception.errno, code_errno)
        self.assertIn(text, str(cm.exception))


class Attributes(ParamikoCase):
    def test_listdir_attr_matches_the_directory(self):
        write_file(self.R("file"), b"12345", mode=0o640, mtime=1_600_000_000)
        os.mkdir(self.R("dir"))
        os.symlink("dir", self.R("link"))
        os.mkfifo(self.R("fifo"))
        entries = {a.filename: a for a in self.sftp.listdir_attr(".")}
        self.assertEqual(sorted(entries), sorted(os.listdir(self.s.remote)))
        for name, a in entries.items():
            with self.subTest(name=name):
                st = os.lstat(self.R(name))
                self.assertEqual(a.st_mode, st.st_mode)
                self.assertEqual(a.st_size, st.st_size)
                self.assertEqual(a.st_mtime, int(st.st_mtime))
                # Listings name no owner: paramiko has none to show.
                self.assertIsNone(a.st_uid)
                self.assertIsNone(a.st_gid)
        self.assertEqual(entries["file"].longname,
                         "-rw-r-----    1 root     root            5 Sep 13  2020 file")
        self.assertTrue(entries["link"].longname.startswith("lrwxrwxrwx    1 root     root            3 "))
        self.assertTrue(entries["dir"].longname.startswith("drwxr-xr-x    0 root     root     "))
        self.assertTrue(entries["fifo"].longname.startswith("prw-r--r--    1 "))
        self.assertEqual(sorted(self.sftp.listdir("dir")), [])

    def test_stat_and_lstat(self):
        write_file(self.R("file"), b"x" * 10, mode=0o4755)
        os.utime(self.R("file"), (1_000, 1_700_000_000))
        os.mkdir(self.R("dir"))
        os.symlink("dir", self.R("link"))
        st = self.sftp.stat("file")
        self.assertEqual((st.st_size, st.st_mode, st.st_mtime), (10, 0o104755, 1_700_000_000))
        # The access time is never read: both time fields carry mtime.
        self.assertEqual(st.st_atime, 1_700_000_000)
        self.assertTrue(stat.S_ISDIR(self.sftp.stat("link").st_mode))
        lst = self.sftp.lstat("link")
        self.assertTrue(stat.S_ISLNK(lst.st_mode))
        self.assertEqual(lst.st_size, 3)
        with self.sftp.open("file") as f:
            self.assertEqual(f.stat().st_size, 10)
        self.assertStatusError(lambda: self.sftp.stat("missing"), errno.ENOENT,
                               "stat missing: no such file or directory")
        self.assertStatusError(lambda: self.sftp.lstat("missing/x"), errno.ENOENT,
                               "lstat missing/x: no such file or directory")

    def test_truncate_chmod_chown_utime(self):
        write_file(self.R("f"), b"0123456789")
        self.sftp.truncate("f", 4)
        self.assertEqual(read_file(self.R("f")), b"0123")
        self.sftp.truncate("f", 6)
        self.assertEqual(read_file(self.R("f")), b"0123\0\0")
        self.sftp.chmod("f", 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(self.R("f")).st_mode), 0o640)
        self.sftp.chown("f", 65534, 65534)
        self.assertEqual((os.stat(self.R("f")).st_uid, os.stat(self.R("f")).st_gid), (65534, 65534))
        self.sftp.utime("f", (1_000, 2_000_000_000))
        st = os.stat(self.R("f"))
        self.assertEqual((st.st_atime, st.st_mtime), (1_000, 2_000_000_000))
        before = time.time()
        self.sftp.utime("f", None)
        self.assertGreaterEqual(os.stat(self.R("f")).st_mtime, int(before))
        # The same changes through an open handle.
        with self.sftp.open("f", "r+") as f:
            f.truncate(2)
            f.chmod(0o600)
            f.chown(0, 0)
            f.utime((3_000, 4_000))
        st = os.stat(self.R("f"))
        self.assertEqual(read_file(self.R("f")), b"01")
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        self.assertEqual((st.st_atime, st.st_mtime), (3_000, 4_000))
        self.assertStatusError(lambda: self.sftp.chmod("missing", 0o600), errno.ENOENT,
                               "chmod missing: no such file or directory")


class Files(ParamikoCase):
    def test_write_then_read_with_prefetch(self):
        data = random_bytes(scaled(8 << 20, 2 << 20), 7)
        with self.sftp.open("big.bin", "w") as f:
            f.set_pipelined(True)
            for i in range(0, len(data), 100_000):
                f.write(data[i:i + 100_000])
        self.assertEqual(read_file(self.R("big.bin")), data)
        self.assertEqual(stat.S_IMODE(os.stat(self.R("big.bin")).st_mode), 0o644 & ~UMASK)
        with self.sftp.open("big.bin", "r") as f:
            f.prefetch()
            self.assertEqual(f.read(), data)
        ranges = [(0, 10), (32_767, 3), (len(data) - 5, 5), (1_000_000, 70_000)]
        with self.sftp.open("big.bin", "r") as f:
            got = list(f.readv(ranges))
        self.assertEqual(got, [data[o:o + n] for o, n in ranges])

    def test_open_modes(self):
        with self.sftp.open("f", "w") as f:
            f.write(b"hello")
        with self.sftp.open("f", "a") as f:
            f.write(b" world")
        self.assertEqual(read_file(self.R("f")), b"hello world")
        with self.sftp.open("f", "r+") as f:
            f.seek(6)
            f.write(b"WORLD")
            f.seek(0)
            self.assertEqual(f.read(5), b"hello")
        self.assertEqual(read_file(self.R("f")), b"hello WORLD")
        with self.sftp.open("f", "w") as f:  # truncates
            f.write(b"new")
        self.assertEqual(read_file(self.R("f")), b"new")
        self.assertStatusError(lambda: self.sftp.open("f", "wx"), None, "open f: file exists")
        # paramiko's "x" alone asks for neither reading nor writing, which the
        # server refuses before it opens anything.
        self.assertStatusError(lambda: self.sftp.open("new", "x"), None, "invalid argument")
        self.assertFalse(os.path.exists(self.R("new")))
        self.assertStatusError(lambda: self.sftp.open("missing"), errno.ENOENT,
                               "open missing: no such file or directory")
        with self.sftp.open("f") as f:
            self.assertEqual(f.read(), b"new")
            self.assertEqual(f.read(), b"")
            # Server-side hashing is an extension the server does not offer.
            self.assertStatusError(lambda: f.check("sha1"), None, "operation unsupported")

    def test_append_writes_land_at_the_end(self):
        # Appending must not depend on the end the client saw at open: two
        # writers of one log, a local one among them, lose nothing, and a
        # write after a seek to the start still goes to the end.
        write_file(self.R("log"), b"0123456789")
        with self.sftp.open("log", "a") as one, self.sftp.open("log", "a") as two:
            for i in range(3):
                one.write(b"<one %d>" % i)
                one.flush()
                two.write(b"<two %d>" % i)
                two.flush()
            with open(self.R("log"), "ab") as local:
                local.write(b"<local>")
            one.seek(0)
            one.write(b"<last>")
        self.assertEqual(read_file(self.R("log")),
                         b"0123456789<one 0><two 0><one 1><two 1><one 2><two 2><local><last>")

    def test_offsets_beyond_4_gib(self):
        with self.sftp.open("sparse", "w") as f:
            f.seek(4 * GIB - 3)
            f.write(b"across")  # straddles the 32-bit boundary
            f.seek(5 * GIB)
            f.write(b"tail")
        path = self.R("sparse")
        st = os.stat(path)
        self.assertEqual(st.st_size, 5 * GIB + 4)
        self.assertLess(st.st_blocks * 512, 1 << 20, "the file should stay sparse")
        self.assertEqual(self.sftp.stat("sparse").st_size, 5 * GIB + 4)
        with open(path, "r+b") as local:
            local.seek(4 * GIB - 3)
            self.assertEqual(local.read(6), b"across")
            local.seek(5 * GIB)
            self.assertEqual(local.read(), b"tail")
            local.seek(6 * GIB - 4)
            local.write(b"mark")
        with self.sftp.open("sparse", "r") as f:
            f.seek(4 * GIB - 5)
            self.assertEqual(f.read(10), b"\0\0across\0\0")
            got = list(f.readv([(5 * GIB, 4), (6 * GIB - 4, 4), (3 * GIB, 2)]))
            self.assertEqual(got, [b"tail", b"mark", b"\0\0"])
            f.seek(6 * GIB)
            self.assertEqual(f.read(1), b"")
        self.sftp.truncate("sparse", 4 * GIB + 1)
        self.assertEqual(os.stat(path).st_size, 4 * GIB + 1)


class Paths(ParamikoCase):
    def test_rename_and_posix_rename(self):
        write_file(self.R("a"), b"a")
        write_file(self.R("b"), b"b")
        write_file(self.R("c"), b"c")
        os.mkdir(self.R("dir"))
        self.sftp.rename("a", "moved")
        self.assertEqual(read_file(self.R("moved")), b"a")
        # Plain RENAME replaces an existing file, like posix-rename.
        self.sftp.rename("moved", "b")
        self.assertEqual(read_file(self.R("b")), b"a")
        self.sftp.posix_rename("c", "b")
        self.assertEqual(read_file(self.R("b")), b"c")
        self.sftp.posix_rename("dir", "dir2")
        self.assertEqual(sorted(os.listdir(self.s.remote)), ["b", "dir2"])
        self.assertStatusError(lambda: self.sftp.rename("b", "dir2"), None,
                               "rename b dir2: file exists")
        self.assertStatusError(lambda: self.sftp.posix_rename("nope", "x"), errno.ENOENT,
                               "rename nope x: no such file or directory")
        self.assertEqual(sorted(os.listdir(self.s.remote)), ["b", "dir2"])

    def test_mkdir_rmdir_remove(self):
        # MKDIR takes the peer's mode, less the umask.
        self.sftp.mkdir("d", 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.R("d")).st_mode), 0o700)
        self.sftp.mkdir("d/e")  # paramiko sends 0777
        self.assertEqual(stat.S_IMODE(os.stat(self.R("d", "e")).st_mode), 0o777 & ~UMASK)
        write_file(self.R("d", "file"), b"x")
        self.assertStatusError(lambda: self.sftp.mkdir("d"), None, "mkdir d: file exists")
        self.assertStatusError(lambda: self.sftp.rmdir("d"), None, "remove d: directory not empty")
        self.assertStatusError(lambda: self.sftp.rmdir("d/file"), None, "remove d/file: not a directory")
        self.sftp.rmdir("d/e")
        self.sftp.remove("d/file")
        self.assertStatusError(lambda: self.sftp.remove("d/file"), errno.ENOENT,
                               "remove d/file: no such file or directory")
        self.assertEqual(os.listdir(self.R("d")), [])
        self.sftp.rmdir("d")
        self.assertEqual(os.listdir(self.s.remote), [])

    def test_symlink_readlink(self):
        self.sftp.symlink("no/such/target", "link")
        self.assertEqual(os.readlink(self.R("link")), "no/such/target")
        self.assertEqual(self.sftp.readlink("link"), "no/such/target")
        write_file(self.R("f"), b"f")
        self.sftp.symlink("f", "to-f")
        with self.sftp.open("to-f") as f:
            self.assertEqual(f.read(), b"f")
        self.assertStatusError(lambda: self.sftp.readlink("f"), None, "readlink f: invalid argument")
        self.assertStatusError(lambda: self.sftp.symlink("x", "f"), None, "symlink x f: file exists")

    def test_normalize_and_chdir(self):
        R = self.s.remote
        self.assertEqual(self.sftp.normalize("."), R)
        self.assertEqual(self.sftp.normalize("a/../b//c/."), R + "/b/c")
        self.assertEqual(self.sftp.normalize("/x/./y//z/.."), "/x/y")
        self.assertEqual(self.sftp.normalize("/.."), "/")
        os.mkdir(self.R("sub"))
        self.sftp.chdir("sub")
        self.assertEqual(self.sftp.getcwd(), R + "/sub")
        with self.sftp.open("here", "w") as f:
            f.write(b"here")
        self.assertEqual(read_file(self.R("sub", "here")), b"here")
        self.assertEqual(self.sftp.listdir("."), ["here"])

    def test_statvfs(self):
        # paramiko has no statvfs call of its own; the request goes through
        # its generic request path.
        t, msg = self.sftp._request(sftp_codes.CMD_EXTENDED, "statvfs@openssh.com", ".")
        self.assertEqual(t, sftp_codes.CMD_EXTENDED_REPLY)
        (bsize, frsize, blocks, bfree, bavail, files, ffree, favail,
         fsid, flags, namemax) = (msg.get_int64() for _ in range(11))
        fs = os.statvfs(self.s.remote)
        self.assertEqual((bsize, frsize, blocks, files, namemax),
                         (fs.f_bsize, fs.f_frsize, fs.f_blocks, fs.f_files, fs.f_namemax))
        self.assertAlmostEqual(bfree, fs.f_bfree, delta=1 << 19)
        self.assertAlmostEqual(bavail, fs.f_bavail, delta=1 << 19)
        self.assertEqual(favail, ffree)
        self.assertEqual(fsid, 0)
        read_only_nosuid = os.ST_RDONLY | os.ST_NOSUID
        self.assertEqual(flags & read_only_nosuid, fs.f_flag & read_only_nosuid)
        self.assertStatusError(
            lambda: self.sftp._request(sftp_codes.CMD_EXTENDED, "statvfs@openssh.com", "missing"),
            errno.ENOENT, "no such file or directory")


if __name__ == "__main__":
    unittest.main(verbosity=2)
