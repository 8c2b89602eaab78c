#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The server behind dropbear, the SSH server of small devices, reached by
OpenSSH's sftp, paramiko and sshfs.

Dropbear starts the sftp subsystem from a path fixed when it was built
(/usr/lib/sftp-server in Debian's dropbear-bin). dropbear runs in a private
mount namespace where a wrapper that starts the server under test is bound
over that path, and a copy of /etc/passwd gives the account a throwaway home
with the client's key: nothing of the machine changes, even if the test is
killed. The wrapper records each session's exit status, and every session
must have ended with status 0 by itself once its client is gone.
"""

import sys

sys.dont_write_bytecode = True

import os
import pwd
import shlex
import stat
import subprocess
import tempfile
import time
import unittest

from interop_util import (LoopbackServer, Scratch, SftpBatch, make_big_file, mode_of,
                          paramiko_sftp, random_bytes, read_file, require, require_fuse, scaled,
                          server_command, ssh_client_options, write_file)

DROPBEAR = None  # the running server, for the whole module
SUBSYSTEM = "/usr/lib/sftp-server"


class Dropbear(LoopbackServer):
    def __init__(self):
        self.dropbear = require("dropbear", "dropbear-bin")
        dropbearkey = require("dropbearkey", "dropbear-bin")
        keygen = require("ssh-keygen", "openssh-client")
        self.unshare = require("unshare", "util-linux")
        # Bind mounts follow the symbolic link; a file must be there to cover.
        self.covered = os.path.realpath(SUBSYSTEM)
        if not os.path.isfile(self.covered):
            raise AssertionError(f"{SUBSYSTEM} does not lead to a file: "
                                 "install the Debian package openssh-sftp-server")
        self._dir = tempfile.TemporaryDirectory(prefix="stdsftp-dropbear-")
        self.dir = self._dir.name
        self.host_key = os.path.join(self.dir, "host_key")
        subprocess.run([dropbearkey, "-t", "ed25519", "-f", self.host_key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.client_key = os.path.join(self.dir, "client_key")
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                        self.client_key], check=True, stdin=subprocess.DEVNULL)
        account = pwd.getpwuid(os.getuid())
        self.user = account.pw_name
        # dropbear wants the home, ~/.ssh and the key file private to the user.
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".ssh"), mode=0o700)
        with open(self.client_key + ".pub") as src, \
                open(os.path.join(self.home, ".ssh", "authorized_keys"), "w") as dst:
            dst.write(src.read())
        self.passwd = os.path.join(self.dir, "passwd")
        with open("/etc/passwd") as src, open(self.passwd, "w") as dst:
            for line in src:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[0] == self.user:
                    fields[5] = self.home
                    line = ":".join(fields) + "\n"
                dst.write(line)
        self.sessions = os.path.join(self.dir, "sessions")
        os.mkdir(self.sessions)
        self.wrapper = os.path.join(self.dir, "sftp-server")
        self._write_wrapper()
        self.log_path = os.path.join(self.dir, "dropbear.log")
        self.start("dropbear", self._command)

    def _write_wrapper(self):
        # dropbear passes on only a few variables of its own: the server's
        # command line is absolute, a sanitizer build gets the test's options
        # back, and the umask is fixed for predictable modes.
        line = " ".join(shlex.quote(w) for w in server_command())
        sanitizers = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in os.environ.items()
                             if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"))
        d = shlex.quote(self.sessions)
        with open(self.wrapper, "w") as f:
            f.write(f"#!/bin/sh\numask 022\n{sanitizers}: >{d}/$$.start\n{line}\n"
                    f"status=$?\necho $status >{d}/$$.exit\nexit $status\n")
        os.chmod(self.wrapper, 0o755)

    def _command(self, port):
        q = shlex.quote
        inside = (f"mount --bind {q(self.wrapper)} {q(self.covered)} && "
                  f"mount --bind {q(self.passwd)} /etc/passwd && "
                  f"exec {q(self.dropbear)} -F -E -s -r {q(self.host_key)} "
                  f"-p 127.0.0.1:{port} -P {q(self.dir)}/dropbear.pid")
        return [self.unshare, "-m", "--propagation", "private", "/bin/sh", "-c", inside]

    def session_statuses(self):
        """The exit statuses of the sessions started so far, None for each
        one still running."""
        statuses = []
        for name in sorted(os.listdir(self.sessions)):
            if name.endswith(".start"):
                exit_path = os.path.join(self.sessions, name[:-len(".start")] + ".exit")
                statuses.append(read_file(exit_path).decode().strip()
                                if os.path.exists(exit_path) else None)
        return statuses

    def forget_sessions(self):
        for name in os.listdir(self.sessions):
            os.remove(os.path.join(self.sessions, name))

    def cleanup(self):
        self.stop()
        self._dir.cleanup()

    def login(self):
        return f"{self.user}@127.0.0.1"


def setUpModule():
    global DROPBEAR
    DROPBEAR = Dropbear()


def tearDownModule():
    if DROPBEAR:
        DROPBEAR.cleanup()


class DropbearCase(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.cleanup)
        DROPBEAR.forget_sessions()

    def assert_sessions_ended(self, count):
        """Each session of the test, its client gone, ends by itself with 0."""
        deadline = time.monotonic() + scaled(20, 60)
        while None in DROPBEAR.session_statuses() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(DROPBEAR.session_statuses(), ["0"] * count, DROPBEAR.log())

    def tearDown(self):
        self.assertIsNone(DROPBEAR.process.poll(), "dropbear ended:\n" + DROPBEAR.log())


class OpenSshClient(DropbearCase):
    def test_transfers_and_commands(self):
        R = self.s.remote
        sizes = {"empty.bin": 0, "one.bin": 1, "mib.bin": 1 << 20, "big.bin": 50_000_000}
        for name, size in sizes.items():
            make_big_file(self.s.L(name), size)
        sftp = SftpBatch(self.s, [*ssh_client_options(DROPBEAR.client_key),
                                  "-P", str(DROPBEAR.port), DROPBEAR.login()])
        puts = "".join(f"put {n}\n" for n in sizes)
        gets = "".join(f"get {n} {n}.back\n" for n in sizes)
        out = sftp.run(f"pwd\ncd {R}\n{puts}{gets}mkdir made\nrename one.bin made/one.txt\n"
                       "chmod 600 mib.bin\nrm empty.bin\nls -l\nls -l made\ndf\n", "-R", "64")[1]
        self.assert_sessions_ended(1)

        self.assertIn(f"Remote working directory: {DROPBEAR.home}\n", out)
        for name in sizes:
            self.assertEqual(read_file(self.s.L(name + ".back")), read_file(self.s.L(name)), name)
        self.assertEqual(sorted(os.listdir(R)), ["big.bin", "made", "mib.bin"])
        self.assertEqual(os.listdir(self.s.R("made")), ["one.txt"])
        self.assertEqual(read_file(self.s.R("made", "one.txt")), read_file(self.s.L("one.bin")))
        self.assertEqual(read_file(self.s.R("big.bin")), read_file(self.s.L("big.bin")))
        self.assertEqual(mode_of(self.s.R("mib.bin")), 0o600)
        # The long names are this server's: no owner names, directories with
        # no link count.
        self.assertRegex(out, r"\n-rw-r--r--    1 root     root     50000000 .* big\.bin\n")
        self.assertRegex(out, r"\n-rw-------    1 root     root      1048576 .* mib\.bin\n")
        self.assertRegex(out, r"\ndrwxr-xr-x    0 root     root     .* made\n")
        self.assertRegex(out, r"\n-rw-r--r--    1 root     root            1 .* one\.txt\n")
        fs = os.statvfs(R)
        self.assertRegex(out, r"\n +Size +Used +Avail +\(root\) +%Capacity\n"
                              rf" +{fs.f_blocks * fs.f_frsize // 1024} +\d+ +\d+ +\d+ +\d+%\n")


class ParamikoClient(DropbearCase):
    def test_put_get_list_stat_change_remove(self):
        sftp = paramiko_sftp(self, DROPBEAR.port, DROPBEAR.user, DROPBEAR.client_key)
        R = self.s.remote
        data = random_bytes(2_000_000, 21)
        write_file(self.s.L("up.bin"), data)
        self.assertEqual(sftp.normalize("."), DROPBEAR.home)
        self.assertEqual(sftp.put(self.s.L("up.bin"), f"{R}/up.bin").st_size, len(data))
        self.assertEqual(read_file(self.s.R("up.bin")), data)
        sftp.get(f"{R}/up.bin", self.s.L("back.bin"))
        self.assertEqual(read_file(self.s.L("back.bin")), data)
        sftp.mkdir(f"{R}/dir")
        sftp.chmod(f"{R}/up.bin", 0o640)
        sftp.utime(f"{R}/up.bin", (1_000_000_000, 1_200_000_000))
        listing = {a.filename: a for a in sftp.listdir_attr(R)}
        self.assertEqual(sorted(listing), ["dir", "up.bin"])
        self.assertTrue(stat.S_ISDIR(listing["dir"].st_mode))
        st = sftp.stat(f"{R}/up.bin")
        self.assertEqual((st.st_size, stat.S_IMODE(st.st_mode), st.st_mtime),
                         (len(data), 0o640, 1_200_000_000))
        self.assertIsNone(st.st_uid)  # this server's reply, not another's
        local = os.stat(self.s.R("up.bin"))
        self.assertEqual((stat.S_IMODE(local.st_mode), local.st_mtime), (0o640, 1_200_000_000))
        sftp.posix_rename(f"{R}/up.bin", f"{R}/dir/moved.bin")
        self.assertEqual(os.listdir(self.s.R("dir")), ["moved.bin"])
        sftp.remove(f"{R}/dir/moved.bin")
        sftp.rmdir(f"{R}/dir")
        self.assertEqual(os.listdir(R), [])
        with self.assertRaises(FileNotFoundError):
            sftp.stat(f"{R}/dir")
        sftp.close()
        self.assert_sessions_ended(1)


class SshfsClient(DropbearCase):
    def make_tree(self, root):
        os.makedirs(os.path.join(root, "sub", "deep"))
        os.mkdir(os.path.join(root, "empty dir"))
        files = {
            "a.txt": b"alpha\n",
            "empty": b"",
            "with space.txt": b"spaced\n",
            "sub/run.sh": b"#!/bin/sh\necho hi\n",
            "sub/deep/blob.bin": random_bytes(300_000, 22),
        }
        for name, data in files.items():
            write_file(os.path.join(root, name), data)

    def test_extract_tree_through_mount(self):
        require_fuse()
        self.make_tree(self.s.L("tree"))
        subprocess.run(["tar", "-cf", self.s.L("tree.tar"), "-C", self.s.local, "tree"],
                       check=True)
        # The link is made apart from tar: tar sets a link's times and owner
        # through the link, which over SFTP version 3 reach its target (or fail
        # while there is none yet).
        os.symlink("sub/deep/blob.bin", self.s.L("tree", "link"))
        mnt = os.path.join(self.s.root, "mnt")
        os.mkdir(mnt)
        q = shlex.quote
        sshfs = " ".join(q(w) for w in [
            "sshfs", *ssh_client_options(DROPBEAR.client_key), "-p", str(DROPBEAR.port),
            f"{DROPBEAR.login()}:{self.s.remote}", mnt])
        # The mount lives in a namespace of its own, so it cannot outlast the
        # test; the unmount ends sshfs, and with it the session.
        script = (f"{sshfs} || exit 1\n"
                  f"tar -xf {q(self.s.L('tree.tar'))} -C {q(mnt)} && "
                  f"ln -s sub/deep/blob.bin {q(mnt)}/tree/link && "
                  f"diff -r {q(self.s.L('tree'))} {q(mnt)}/tree\n"
                  f"status=$?\numount {q(mnt)} || exit 1\nexit $status\n")
        p = subprocess.run([DROPBEAR.unshare, "-m", "--propagation", "private", "/bin/sh",
                            "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=scaled(120, 300))
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
        self.assert_sessions_ended(1)

        self.assertEqual(subprocess.run(["diff", "-r", self.s.L("tree"), self.s.R("tree")])
                         .returncode, 0)
        self.assertEqual(os.readlink(self.s.R("tree", "link")), "sub/deep/blob.bin")
        self.assertTrue(os.path.isdir(self.s.R("tree", "empty dir")))
        # tar sets each file's times and mode while sshfs may still have its
        # writes in flight: they must land as if one at a time.
        for top, _, names in os.walk(self.s.L("tree")):
            for name in names:
                local = os.lstat(os.path.join(top, name))
                if not stat.S_ISREG(local.st_mode):
                    continue
                rel = os.path.relpath(os.path.join(top, name), self.s.local)
                remote = os.lstat(self.s.R(rel))
                self.assertEqual((int(remote.st_mtime), stat.S_IMODE(remote.st_mode)),
                                 (int(local.st_mtime), stat.S_IMODE(local.st_mode)), rel)


if __name__ == "__main__":
    unittest.main(verbosity=2)
