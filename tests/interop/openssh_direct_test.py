#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""OpenSSH's sftp client in batch mode against the server on pipes (sftp -D).

Every scenario runs the real client on a local directory L with the server
serving a remote directory R, then checks the files on both sides.
"""

import sys

sys.dont_write_bytecode = True

import os
import re
import stat
import subprocess
import time
import unittest

from interop_util import (Scratch, make_big_file, mode_of, random_bytes, read_file,
                          scaled, sftp_direct, write_file)

# The wrapper starts the server with this umask; files it creates get
# 0644 and directories 0755 less these bits.
UMASK = 0o022


def q(name):
    """A name as one sftp batch word: its own quoting, glob characters
    escaped so that they match only themselves."""
    return "".join("\\" + c if c in " \t'\"\\*?[]" else c for c in name)


class DirectCase(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.cleanup)
        self.sftp = sftp_direct(self.s)

    def run_ok(self, batch, *options):
        return self.sftp.run(batch, *options)[1]

    def assertSameFile(self, a, b):
        self.assertTrue(os.path.exists(a), a)
        self.assertTrue(os.path.exists(b), b)
        r = subprocess.run(["cmp", a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))


class Transfers(DirectCase):
    def test_put_then_get_keeps_content(self):
        files = {
            "empty": b"",
            "small.txt": b"hello\n",
            "two-blocks.bin": random_bytes(65536, 1),
            "odd.bin": random_bytes(100003, 2),
        }
        for name, data in files.items():
            write_file(self.s.L(name), data)
        # An upload over a longer file leaves nothing of the old content.
        write_file(self.s.R("small.txt"), random_bytes(200_000, 6))
        batch = [f"put {n}" for n in files] + [f"get {n} back-{n}" for n in files]
        # -f asks for an fsync the server does not offer; the client skips it.
        batch += ["put -f odd.bin synced.bin", "get -f odd.bin synced-back.bin"]
        self.run_ok("\n".join(batch))
        for name in files:
            self.assertSameFile(self.s.L(name), self.s.R(name))
            self.assertSameFile(self.s.L(name), self.s.L("back-" + name))
        self.assertSameFile(self.s.L("odd.bin"), self.s.R("synced.bin"))
        self.assertSameFile(self.s.L("odd.bin"), self.s.L("synced-back.bin"))

    def test_names_with_spaces_quotes_and_glob_characters(self):
        names = ["a b.txt", "it's.txt", 'say "hi".txt', "star*.txt", "[x].txt",
                 "what?.txt", "back\\slash.txt", "tab\there", "grüße.txt"]
        for i, name in enumerate(names):
            write_file(self.s.L(name), f"{i}:{name}\n".encode())
        # A decoy each escaped glob would also match if the escape were lost.
        write_file(self.s.R("starX.txt"), b"decoy\n")
        write_file(self.s.R("x.txt"), b"decoy\n")
        write_file(self.s.R("whatX.txt"), b"decoy\n")
        batch = [f"put {q(n)}" for n in names] + ["ls -1"]
        batch += [f"get {q(n)} {q('got ' + n)}" for n in names]
        out = self.run_ok("\n".join(batch))
        listed = set(out.splitlines())
        for name in names:
            self.assertIn(name, listed)
            self.assertEqual(read_file(self.s.R(name)), read_file(self.s.L(name)))
            self.assertEqual(read_file(self.s.L("got " + name)), read_file(self.s.L(name)))
        self.assertEqual(read_file(self.s.R("starX.txt")), b"decoy\n")

    def test_glob_put_get_and_rm(self):
        for name in ["a1.dat", "a2.dat", "a3 x.dat", "b1.dat"]:
            write_file(self.s.L(name), name.encode())
        os.mkdir(self.s.L("fetched"))
        self.run_ok("put a*.dat\nput b1.dat remote-b1.dat\nget a?.dat fetched")
        self.assertEqual(sorted(os.listdir(self.s.remote)),
                         ["a1.dat", "a2.dat", "a3 x.dat", "remote-b1.dat"])
        self.assertEqual(sorted(os.listdir(self.s.L("fetched"))), ["a1.dat", "a2.dat"])
        self.assertEqual(read_file(self.s.L("fetched", "a2.dat")), b"a2.dat")
        self.assertEqual(read_file(self.s.R("a3 x.dat")), b"a3 x.dat")
        self.run_ok("rm a*.dat")
        self.assertEqual(os.listdir(self.s.remote), ["remote-b1.dat"])

    def test_into_directories_and_recursive(self):
        write_file(self.s.L("one.txt"), b"one\n")
        write_file(self.s.L("two.txt"), b"two\n")
        os.makedirs(self.s.L("tree", "sub", "deeper"))
        write_file(self.s.L("tree", "top"), random_bytes(5000, 3))
        write_file(self.s.L("tree", "sub", "mid"), random_bytes(70000, 4))
        write_file(self.s.L("tree", "sub", "deeper", "leaf"), b"leaf\n")
        os.mkdir(self.s.L("downloads"))
        self.run_ok("mkdir inbox\nput one.txt inbox\nput two.txt inbox/\n"
                    "put -r tree\nget inbox/one.txt downloads\nget -r tree tree-back")
        self.assertEqual(sorted(os.listdir(self.s.R("inbox"))), ["one.txt", "two.txt"])
        self.assertEqual(read_file(self.s.R("inbox", "two.txt")), b"two\n")
        self.assertEqual(read_file(self.s.L("downloads", "one.txt")), b"one\n")
        for rel in ["top", "sub/mid", "sub/deeper/leaf"]:
            self.assertSameFile(self.s.L("tree", rel), self.s.R("tree", rel))
            self.assertSameFile(self.s.L("tree", rel), self.s.L("tree-back", rel))

    def test_reget_and_reput_resume_at_the_partial_size(self):
        full = random_bytes(1_500_000, 5)
        write_file(self.s.R("down.bin"), full)
        write_file(self.s.L("up.bin"), full)
        # The partial copies hold a marked prefix: a resume keeps it and only
        # fetches or sends the rest, where a full copy would overwrite it.
        down_prefix = b"\0" * 700_001
        up_prefix = b"\xff" * 300_007
        write_file(self.s.L("down.bin"), down_prefix)
        write_file(self.s.R("up.bin"), up_prefix)
        self.run_ok("reget down.bin\nreput up.bin")
        self.assertEqual(read_file(self.s.L("down.bin")), down_prefix + full[len(down_prefix):])
        self.assertEqual(read_file(self.s.R("up.bin")), up_prefix + full[len(up_prefix):])

    def test_preserve_modes_and_times(self):
        write_file(self.s.L("run.sh"), b"#!/bin/sh\n", mode=0o750, mtime=1_500_000_000)
        write_file(self.s.R("notes.txt"), b"notes\n", mode=0o604, mtime=1_400_000_000)
        os.makedirs(self.s.L("keep", "inner"))
        write_file(self.s.L("keep", "inner", "f"), b"f", mode=0o600, mtime=1_300_000_000)
        os.chmod(self.s.L("keep", "inner"), 0o711)
        self.run_ok("put -p run.sh\nget -p notes.txt\nput -rp keep\nput run.sh plain.sh")
        self.assertEqual(mode_of(self.s.R("run.sh")), 0o750)
        self.assertEqual(os.stat(self.s.R("run.sh")).st_mtime, 1_500_000_000)
        self.assertEqual(mode_of(self.s.L("notes.txt")), 0o604)
        self.assertEqual(os.stat(self.s.L("notes.txt")).st_mtime, 1_400_000_000)
        self.assertEqual(mode_of(self.s.R("keep", "inner", "f")), 0o600)
        self.assertEqual(os.stat(self.s.R("keep", "inner", "f")).st_mtime, 1_300_000_000)
        self.assertEqual(mode_of(self.s.R("keep", "inner")), 0o711)
        # Without -p the local mode travels in OPEN's attributes, which a new
        # file gets, less the umask; the times are the upload's own.
        self.assertEqual(mode_of(self.s.R("plain.sh")), 0o750 & ~UMASK)
        self.assertNotEqual(os.stat(self.s.R("plain.sh")).st_mtime, 1_500_000_000)

    def test_pipelined_transfer_of_a_big_file(self):
        size = scaled(300 << 20, 32 << 20)
        make_big_file(self.s.L("big.bin"), size)
        started = time.monotonic()
        self.run_ok("put big.bin\nget big.bin big-back.bin", "-R", "64", "-B", "32768")
        elapsed = time.monotonic() - started
        self.assertEqual(os.stat(self.s.R("big.bin")).st_size, size)
        self.assertSameFile(self.s.L("big.bin"), self.s.R("big.bin"))
        self.assertSameFile(self.s.L("big.bin"), self.s.L("big-back.bin"))
        print(f"\n{2 * size >> 20} MB moved in {elapsed:.1f} s", file=sys.stderr)


class Modes(DirectCase):
    """Without -p, put and scp send the local mode only with OPEN (and MKDIR
    for a directory): a private key must not arrive readable by everyone,
    nor a script lose its execute bits."""

    maxDiff = None

    def test_put_and_scp_create_files_with_the_local_mode(self):
        modes = {"key": 0o600, "run.sh": 0o755, "shared.txt": 0o640, "plain.txt": 0o644,
                 "setuid": 0o4755}
        for name, mode in modes.items():
            write_file(self.s.L(name), name.encode(), mode=mode)
        os.mkdir(self.s.L("private"))
        os.chmod(self.s.L("private"), 0o700)
        write_file(self.s.L("private", "secret"), b"secret", mode=0o600)
        os.mkdir(self.s.R("scp"))
        self.run_ok("mkdir put\n" + "".join(f"put {n} put/{n}\n" for n in modes)
                    + "put -r private put/private")
        scp = subprocess.run(
            ["scp", "-q", "-S", os.path.join(self.s.root, "server"), *modes, "stdsftp:scp/"],
            cwd=self.s.local, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=self.sftp.timeout)
        self.assertEqual(scp.returncode, 0, scp.stdout.decode(errors="replace"))
        want, got = {}, {}
        for name, mode in modes.items():
            for how in ("put", "scp"):
                # The client sends the permission bits only, no set-id bits.
                want[how, name] = oct(mode & 0o777)
                got[how, name] = oct(mode_of(self.s.R(how, name)))
            self.assertEqual(read_file(self.s.R("scp", name)), name.encode())
        for rel, mode in (("private", 0o700), ("private/secret", 0o600)):
            want["put", rel] = oct(mode)
            got["put", rel] = oct(mode_of(self.s.R("put", rel)))
        self.assertEqual(want, got)

    def test_an_existing_file_keeps_its_mode(self):
        write_file(self.s.R("key"), b"old key", mode=0o600)
        write_file(self.s.L("key"), b"new key", mode=0o644)
        self.run_ok("put key")
        self.assertEqual(read_file(self.s.R("key")), b"new key")
        self.assertEqual(mode_of(self.s.R("key")), 0o600)


class RemoteCommands(DirectCase):
    def test_rename_files_and_directories(self):
        write_file(self.s.R("f1"), b"first\n")
        write_file(self.s.R("f2"), b"second\n")
        write_file(self.s.R("f3"), b"third\n")
        write_file(self.s.R("f4"), b"fourth\n")
        write_file(self.s.R("f5"), b"fifth\n")
        os.makedirs(self.s.R("d1", "child"))
        write_file(self.s.R("d1", "child", "x"), b"x\n")
        os.mkdir(self.s.R("target"))
        self.run_ok("rename f1 g1\nrename d1 target/moved\nrename f3 f2\nrename -l f5 f4\n"
                    "rename \"target/moved/child\" \"target/child renamed\"")
        self.assertEqual(sorted(os.listdir(self.s.remote)), ["f2", "f4", "g1", "target"])
        self.assertEqual(read_file(self.s.R("g1")), b"first\n")
        # An existing file is replaced, by posix-rename (the default) and by
        # the plain RENAME that -l asks for alike.
        self.assertEqual(read_file(self.s.R("f2")), b"third\n")
        self.assertEqual(read_file(self.s.R("f4")), b"fifth\n")
        self.assertEqual(sorted(os.listdir(self.s.R("target"))), ["child renamed", "moved"])
        self.assertEqual(read_file(self.s.R("target", "child renamed", "x")), b"x\n")

    def test_hard_and_symbolic_links(self):
        write_file(self.s.R("f"), b"linked\n")
        out = self.run_ok("ln f hard\nln -s f soft\nln -s no/such/target dangling\n"
                          "get soft via-soft\nls -l")
        self.assertEqual(os.stat(self.s.R("hard")).st_ino, os.stat(self.s.R("f")).st_ino)
        self.assertEqual(os.stat(self.s.R("f")).st_nlink, 2)
        self.assertTrue(stat.S_ISLNK(os.lstat(self.s.R("soft")).st_mode))
        self.assertEqual(os.readlink(self.s.R("soft")), "f")
        self.assertEqual(os.readlink(self.s.R("dangling")), "no/such/target")
        self.assertEqual(read_file(self.s.L("via-soft")), b"linked\n")
        soft = [line for line in out.splitlines() if line.startswith("l") and line.endswith(" soft")]
        self.assertEqual(len(soft), 1, out)
        self.assertTrue(soft[0].startswith("lrwxrwxrwx    1 root     root            1 "), soft[0])

    def test_mkdir_chmod_rmdir_rm(self):
        write_file(self.s.R("file"), b"x")
        write_file(self.s.R("gone.tmp"), b"x")
        write_file(self.s.R("also gone.tmp"), b"x")
        write_file(self.s.R("kept.txt"), b"x")
        os.mkdir(self.s.R("empty"))
        os.mkdir(self.s.R("plain"))
        self.run_ok("mkdir newdir\nmkdir newdir/inner\nchmod 700 newdir\nchmod 4751 file\n"
                    "mkdir scratch\nrmdir scratch\nrmdir empty\nrm *.tmp\nrm plain")
        self.assertTrue(os.path.isdir(self.s.R("newdir", "inner")))
        self.assertEqual(mode_of(self.s.R("newdir", "inner")), 0o755 & ~UMASK)
        self.assertEqual(mode_of(self.s.R("newdir")), 0o700)
        self.assertEqual(mode_of(self.s.R("file")), 0o4751)
        # rm falls back to rmdir, so it takes an empty directory too.
        self.assertEqual(sorted(os.listdir(self.s.remote)), ["file", "kept.txt", "newdir"])

    def test_ls_shows_every_entry_of_a_big_directory(self):
        count = 3000
        os.mkdir(self.s.R("big"))
        old = 1_600_000_000  # beyond the age threshold: shown with its year
        for i in range(count):
            write_file(self.s.R("big", f"f{i:04d}"), b"x" * (i % 7), mtime=old if i % 2 else None)
        os.mkdir(self.s.R("big", "subdir"))
        write_file(self.s.R("big", ".hidden"), b"")
        out = self.run_ok("ls -1 big\nls -1a big\nls -l big")
        names = {f"f{i:04d}" for i in range(count)} | {"subdir"}
        chunks = re.split(r"^sftp> .*\n", out, flags=re.M)[1:]
        self.assertEqual(len(chunks), 3, out[:2000])
        short, with_hidden, long = chunks
        self.assertEqual(sorted(os.path.basename(n) for n in short.split()), sorted(names))
        self.assertEqual(sorted(os.path.basename(n) for n in with_hidden.split()),
                         sorted(names | {".hidden"}))
        lines = long.splitlines()
        self.assertEqual(len(lines), count + 1)
        expected = {name: self.long_name(name, os.lstat(self.s.R("big", name)))
                    for name in names}
        self.assertEqual(sorted(lines), sorted(expected.values()))

    @staticmethod
    def long_name(name, st):
        """The listing line the client prints, as expected from the file's
        lstat under TZ=UTC."""
        kind = "d" if stat.S_ISDIR(st.st_mode) else "-"
        perms = stat.filemode(st.st_mode)[1:]
        when = time.gmtime(st.st_mtime)
        recent = st.st_mtime >= time.time() - 15_768_000
        tail = f"{when.tm_hour:02d}:{when.tm_min:02d}" if recent else str(when.tm_year)
        links = 0 if kind == "d" else 1
        month = time.strftime("%b", when)
        return (f"{kind}{perms} {links:4d} {'root':<8} {'root':<8} {st.st_size:8d} "
                f"{month} {when.tm_mday:2d} {tail:>5} {name}")

    def test_df_reports_the_file_system(self):
        out = self.run_ok("df\ndf -i")
        rows = [line.split() for line in out.splitlines()
                if re.match(r"^\s+\d", line)]
        self.assertEqual(len(rows), 2, out)
        fs = os.statvfs(self.s.remote)
        kib = fs.f_frsize // 1024
        size, used, avail, root = (int(v) for v in rows[0][:4])
        self.assertEqual(size, fs.f_blocks * kib)
        self.assertEqual(used + root, size)
        # Other tests may write meanwhile; the free figures only roughly.
        self.assertAlmostEqual(root, fs.f_bfree * kib, delta=2 << 20)
        self.assertAlmostEqual(avail, fs.f_bavail * kib, delta=2 << 20)
        inodes, iused, iavail, iroot = (int(v) for v in rows[1][:4])
        self.assertEqual(inodes, fs.f_files)
        self.assertEqual(iused + iroot, inodes)
        # There is no separate figure for nodes available to unprivileged
        # users: the free count stands in for it.
        self.assertEqual(iavail, iroot)

    def test_cd_and_pwd(self):
        os.makedirs(self.s.R("sub", "deeper"))
        write_file(self.s.L("x.txt"), b"x\n")
        out = self.run_ok("pwd\ncd sub\npwd\nput x.txt\ncd deeper/..\npwd\ncd /\npwd\n"
                          f"cd {q(self.s.remote)}\nget sub/x.txt x-back.txt\nlpwd")
        dirs = re.findall(r"^Remote working directory: (.*)$", out, flags=re.M)
        self.assertEqual(dirs, [self.s.remote, self.s.R("sub"), self.s.R("sub"), "/"])
        self.assertIn(f"Local working directory: {self.s.local}", out)
        self.assertEqual(read_file(self.s.R("sub", "x.txt")), b"x\n")
        self.assertEqual(read_file(self.s.L("x-back.txt")), b"x\n")


class Errors(DirectCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.s.R("nonempty", "x"))
        os.mkdir(self.s.R("existing-dir"))
        write_file(self.s.R("file.txt"), b"kept\n")
        os.symlink("file.txt", self.s.R("existing-link"))
        write_file(self.s.L("after.txt"), b"after\n")

    def remote_state(self):
        return sorted(os.listdir(self.s.remote))

    def test_failed_lines_report_and_the_batch_goes_on(self):
        R = self.s.remote
        # The line and what the client prints for it.
        cases = [
            ("get missing.txt", f'File "{R}/missing.txt" not found.'),
            ("reget missing.txt", f'File "{R}/missing.txt" not found.'),
            ("get nonempty", f"download {R}/nonempty/: not a regular file"),
            ("rm missing.txt", f"remote delete {R}/missing.txt: No such file or directory"),
            ("rm nonempty", f"remote delete {R}/nonempty: Failure"),
            ("mkdir existing-dir", f'remote mkdir "{R}/existing-dir": Failure'),
            ("mkdir no/parent", f'remote mkdir "{R}/no/parent": No such file or directory'),
            ("rmdir nonempty", f'remote rmdir "{R}/nonempty": Failure'),
            # rmdir never unlinks: a file named in it stays.
            ("rmdir file.txt", f'remote rmdir "{R}/file.txt": Failure'),
            ("rename missing.txt x",
             f'remote rename "{R}/missing.txt" to "{R}/x": No such file or directory'),
            # An existing directory is never replaced, not even by a rename.
            ("rename file.txt existing-dir",
             f'remote rename "{R}/file.txt" to "{R}/existing-dir": Failure'),
            ("ln file.txt existing-link",
             f'remote link "{R}/file.txt" to "{R}/existing-link": Failure'),
            ("ln -s file.txt existing-link",
             f'remote symlink file "file.txt" to "{R}/existing-link": Failure'),
            ("chmod 600 missing.txt", f'remote setstat "{R}/missing.txt": No such file or directory'),
            ("cd missing-dir", "stat remote: No such file or directory"),
            ("cd file.txt", f'Can\'t change directory: "{R}/file.txt" is not a directory'),
            ("ls missing-dir", f'Can\'t ls: "{R}/missing-dir" not found'),
            ("put no-such-local.txt", "stat no-such-local.txt: No such file or directory"),
            ("put after.txt no/parent/after.txt",
             f'dest open "{R}/no/parent/after.txt": No such file or directory'),
            # Attribute blocks carry no owner, so the client refuses before
            # it sends anything.
            ("chown 0 file.txt", f'Can\'t get current ownership of remote file "{R}/file.txt"'),
            ("chgrp 0 file.txt", f'Can\'t get current ownership of remote file "{R}/file.txt"'),
            # Commands that need extensions the server does not offer.
            ("cp file.txt copy.txt", "Server does not support copy-data extension"),
            ("chmod -h 600 existing-link", "Server does not support lsetstat@openssh.com extension"),
            # Without expand-path@openssh.com "~" is an ordinary relative name.
            ("cd ~", "stat remote: No such file or directory"),
        ]
        before = self.remote_state()
        batch = [f"-{line}" for line, _ in cases] + ["put after.txt"]
        out = self.run_ok("\n".join(batch))
        for line, message in cases:
            with self.subTest(line=line):
                self.assertRegex(out, re.compile(
                    f"^sftp> -{re.escape(line)}\n{re.escape(message)}\n", re.M))
        self.assertEqual(self.remote_state(), sorted(before + ["after.txt"]))
        self.assertEqual(read_file(self.s.R("file.txt")), b"kept\n")
        self.assertEqual(os.readlink(self.s.R("existing-link")), "file.txt")
        self.assertEqual(read_file(self.s.R("after.txt")), b"after\n")

    def test_a_failed_line_without_dash_ends_the_batch(self):
        R = self.s.remote
        cases = [
            ("get missing.txt", f'File "{R}/missing.txt" not found.'),
            ("rm missing.txt", f"remote delete {R}/missing.txt: No such file or directory"),
            ("mkdir existing-dir", f'remote mkdir "{R}/existing-dir": Failure'),
            # statvfs of a missing path fails the line without a message.
            ("df missing", None),
        ]
        before = self.remote_state()
        for line, message in cases:
            with self.subTest(line=line):
                status, out = self.sftp.run(f"{line}\nput after.txt", check=False)
                self.assertEqual(status, 1, out)
                self.assertNotIn("sftp> put after.txt", out)
                if message is None:
                    self.assertEqual(out, f"sftp> {line}\n")
                else:
                    self.assertIn(message, out)
                self.assertEqual(self.remote_state(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
