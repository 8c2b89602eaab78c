#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A confined upload account: sshd's ChrootDirectory around a static build of
the server, reached by OpenSSH's sftp and ssh.

The chroot holds the static binary and the account's upload directory and
nothing else: no shell, no libraries, no /etc. The account exists only inside
a private mount namespace, where copies of /etc/passwd, /etc/shadow and
/etc/group that add it are bound over the machine's, and sshd runs in there
too; so does the bind of the chroot over /mnt, since every directory on the
way to a chroot must be root's and writable by no one else (which /tmp is
not). Nothing of the machine changes, even if the test is killed.

The static binary comes from the static preset's build (STDSFTP_STATIC_SERVER);
without it the test is skipped with status 77.
"""

import sys

sys.dont_write_bytecode = True

import grp
import os
import pwd
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest

from interop_util import (Scratch, SftpBatch, random_bytes, read_file, require,
                          ssh_client_options, write_file)
from sshd_test import Sshd

SSHD = None  # the running server, for the whole module
ACCOUNT = "stdsftp-jailed"
SKIP = 77


def static_server():
    path = os.environ.get("STDSFTP_STATIC_SERVER", "")
    return path if os.path.isfile(path) else None


def chroot_mount_point():
    """Where the chroot appears: an existing directory that sshd accepts on
    the way to a chroot, preferably one that is empty on Debian."""
    for path in ("/srv", "/media", "/mnt", "/opt"):
        st = os.stat(path) if os.path.isdir(path) else None
        if st and st.st_uid == 0 and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return path
    raise AssertionError("no root-owned directory writable only by root for the chroot")


class ChrootSshd(Sshd):
    def __init__(self, binary):
        self._jail_dir = tempfile.TemporaryDirectory(prefix="stdsftp-chroot-")
        top = self._jail_dir.name
        os.chmod(top, 0o755)  # sshd reads the account's key file as the account
        self.account_keys = os.path.join(top, "authorized_keys")
        if ACCOUNT in {p.pw_name for p in pwd.getpwall()}:
            raise AssertionError(f"the account {ACCOUNT} exists on this machine already")
        taken_uids = {p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
        self.uid = next(u for u in range(30000, 60000) if u not in taken_uids)
        # The chroot: root's, 0755, with the server and one directory the
        # account owns.
        self.jail = os.path.join(top, "jail")
        os.mkdir(self.jail, 0o755)
        os.chmod(self.jail, 0o755)
        shutil.copyfile(binary, os.path.join(self.jail, "stdsftp"))
        os.chmod(os.path.join(self.jail, "stdsftp"), 0o755)
        self.upload = os.path.join(self.jail, "upload")
        os.mkdir(self.upload, 0o755)
        os.chown(self.upload, self.uid, self.uid)
        self.mount_point = chroot_mount_point()
        # The account: home / in the chroot, and the server as its shell,
        # since sshd runs even a forced command through the shell, and there
        # is no other in the chroot.
        self.etc = {}
        lines = {"passwd": f"{ACCOUNT}:x:{self.uid}:{self.uid}::/:/stdsftp\n",
                 "shadow": f"{ACCOUNT}:*:19000:0:99999:7:::\n",
                 "group": f"{ACCOUNT}:x:{self.uid}:\n"}
        for name, line in lines.items():
            copy = os.path.join(top, name)
            shutil.copyfile(f"/etc/{name}", copy)
            with open(copy, "a") as f:
                f.write(line)
            self.etc[f"/etc/{name}"] = copy
        self.unshare = require("unshare", "util-linux")
        try:
            super().__init__()
        except BaseException:
            self._jail_dir.cleanup()
            raise

    def config(self):
        shutil.copyfile(self.client_key + ".pub", self.account_keys)
        return super().config() + f"""\
Match User {ACCOUNT}
    AuthorizedKeysFile {self.account_keys}
    ChrootDirectory {self.mount_point}
    ForceCommand /stdsftp
    AllowTcpForwarding no
    X11Forwarding no
"""

    def command(self, config):
        binds = [(self.jail, self.mount_point)] + [(c, orig) for orig, c in self.etc.items()]
        script = " && ".join(f"mount --bind {shlex.quote(src)} {shlex.quote(dst)}"
                             for src, dst in binds)
        return [self.unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                f'{script} && exec "$0" "$@"', *super().command(config)]

    def cleanup(self):
        super().cleanup()
        self._jail_dir.cleanup()

    def target(self):
        return [*ssh_client_options(self.client_key), f"{ACCOUNT}@127.0.0.1"]


def setUpModule():
    global SSHD
    SSHD = ChrootSshd(static_server())


def tearDownModule():
    if SSHD:
        SSHD.cleanup()


class ConfinedAccount(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.cleanup)

    def tearDown(self):
        self.assertIsNone(SSHD.process.poll(), "sshd ended:\n" + SSHD.log())

    def test_sftp_sees_only_the_chroot(self):
        data = random_bytes(1_500_000, 31)
        write_file(self.s.L("up.bin"), data)
        write_file(self.s.L("notes.txt"), b"notes\n")
        sftp = SftpBatch(self.s, ["-P", str(SSHD.port), *SSHD.target()])
        out = sftp.run("pwd\nls -1 /\ncd upload\nput up.bin\nput notes.txt\n"
                       "get up.bin back.bin\nrename notes.txt renamed.txt\nmkdir made\n"
                       "ls -l\n-put up.bin /denied.bin\n-get /etc/passwd passwd\n")[1]
        self.assertIn("Remote working directory: /\n", out)
        self.assertIn("sftp> ls -1 /\n/stdsftp\n/upload\nsftp> cd upload\n", out)
        self.assertRegex(out, r"\n-rw-r--r--    1 root     root      1500000 .* up\.bin\n")
        self.assertRegex(out, r"\ndrwxr-xr-x    0 root     root     .* made\n")
        self.assertRegex(out, r"\n-rw-r--r--    1 root     root            6 .* renamed\.txt\n")

        self.assertEqual(sorted(os.listdir(SSHD.upload)), ["made", "renamed.txt", "up.bin"])
        self.assertEqual(read_file(os.path.join(SSHD.upload, "up.bin")), data)
        self.assertEqual(read_file(self.s.L("back.bin")), data)
        self.assertEqual(read_file(os.path.join(SSHD.upload, "renamed.txt")), b"notes\n")
        # The server ran as the account: what it made is the account's.
        for name in ("up.bin", "made"):
            st = os.stat(os.path.join(SSHD.upload, name))
            self.assertEqual((st.st_uid, st.st_gid), (SSHD.uid, SSHD.uid), name)
        # The chroot's own top is root's alone; outside it there is nothing.
        self.assertEqual(sorted(os.listdir(SSHD.jail)), ["stdsftp", "upload"])
        self.assertFalse(os.path.exists(self.s.L("passwd")))

    def test_session_ends_with_its_input(self):
        ssh = require("ssh", "openssh-client")
        argv = [ssh, *ssh_client_options(SSHD.client_key), "-p", str(SSHD.port), "-s",
                f"{ACCOUNT}@127.0.0.1", "sftp"]
        p = subprocess.run(argv, input=b"", capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        # A length field of 0 ends it with status 1 (sshd drops a subsystem's
        # standard error, so the fatal line stays on the server).
        p = subprocess.run(argv, input=b"\0\0\0\0", capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (1, b""))


if __name__ == "__main__":
    if not static_server():
        print("no static build at STDSFTP_STATIC_SERVER "
              f"({os.environ.get('STDSFTP_STATIC_SERVER', 'unset')}): "
              "build the static preset first", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
