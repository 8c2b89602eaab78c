#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The server as the sftp subsystem of a real OpenSSH sshd, reached by
OpenSSH's sftp client, curl and paramiko over a real SSH transport.

sshd runs on 127.0.0.1 and a free port with throwaway keys in a temporary
directory, and is stopped by its pid.
"""

import sys

sys.dont_write_bytecode = True

import os
import pwd
import shlex
import stat
import subprocess
import tempfile
import unittest

from interop_util import (LoopbackServer, Scratch, SftpBatch, paramiko_sftp, random_bytes,
                          read_file, require, server_command, ssh_client_options, write_file)

SSHD = None  # the running server, for the whole module


class Sshd(LoopbackServer):
    def __init__(self):
        self.sshd = require("sshd", "openssh-server")
        keygen = require("ssh-keygen", "openssh-client")
        self._dir = tempfile.TemporaryDirectory(prefix="stdsftp-sshd-")
        self.dir = self._dir.name
        self.host_key = os.path.join(self.dir, "host_key")
        self.client_key = os.path.join(self.dir, "client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key],
                           check=True, stdin=subprocess.DEVNULL)
        self.authorized = os.path.join(self.dir, "authorized_keys")
        with open(self.client_key + ".pub") as src, open(self.authorized, "w") as dst:
            dst.write(src.read())
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.log_path = os.path.join(self.dir, "sshd.log")
        # sshd refuses to start without its privilege separation directory.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.start("sshd", self._command)

    def _command(self, port):
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(self.config())
        return self.command(config)

    def config(self):
        """sshd_config's text; a fixture built on this one adds to it."""
        subsystem = " ".join(shlex.quote(w) for w in server_command())
        return f"""\
ListenAddress 127.0.0.1:{self.port}
HostKey {self.host_key}
PidFile {self.dir}/sshd.pid
AuthorizedKeysFile {self.authorized}
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp {subsystem}
"""

    def command(self, config):
        """The command line that runs sshd in the foreground."""
        return [self.sshd, "-D", "-e", "-f", config]

    def cleanup(self):
        self.stop()
        self._dir.cleanup()

    def sftp_target(self):
        return [*ssh_client_options(self.client_key), "-P", str(self.port),
                f"{self.user}@127.0.0.1"]


def setUpModule():
    global SSHD
    SSHD = Sshd()


def tearDownModule():
    if SSHD:
        SSHD.cleanup()


class SshdCase(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.cleanup)
        # The subsystem starts in the account's home directory; the scenarios
        # name their files by absolute path.
        self.home = os.path.expanduser("~" + SSHD.user)

    def tearDown(self):
        self.assertIsNone(SSHD.process.poll(), "sshd ended:\n" + SSHD.log())


class OpenSshClient(SshdCase):
    def test_put_get_list_rename_remove(self):
        R = self.s.remote
        data = random_bytes(3_000_000, 11)
        write_file(self.s.L("up.bin"), data)
        write_file(self.s.L("other.txt"), b"other\n")
        write_file(self.s.R("old.txt"), b"old\n")
        sftp = SftpBatch(self.s, SSHD.sftp_target())
        out = sftp.run(f"pwd\ncd {R}\nput up.bin\nput other.txt\nget up.bin back.bin\n"
                       "mkdir made\nrename other.txt made/renamed.txt\nrm old.txt\n"
                       "ls -l\nls -l made")[1]
        self.assertIn(f"Remote working directory: {self.home}\n", out)
        self.assertEqual(read_file(self.s.R("up.bin")), data)
        self.assertEqual(read_file(self.s.L("back.bin")), data)
        self.assertEqual(sorted(os.listdir(R)), ["made", "up.bin"])
        self.assertEqual(os.listdir(self.s.R("made")), ["renamed.txt"])
        self.assertEqual(read_file(self.s.R("made", "renamed.txt")), b"other\n")
        self.assertRegex(out, r"\n-rw-r--r--    1 root     root      3000000 .* up\.bin\n")
        self.assertRegex(out, r"\ndrwxr-xr-x    0 root     root     .* made\n")
        self.assertRegex(out, r"\n-rw-r--r--    1 root     root            6 .* renamed\.txt\n")


class CurlClient(SshdCase):
    """curl's sftp:// (libssh2) as a user of the shell would run it."""

    def curl(self, *args):
        curl = require("curl", "curl")
        protocols = subprocess.run([curl, "-V"], stdout=subprocess.PIPE, text=True).stdout
        if " sftp" not in protocols:
            self.fail(f"this curl has no sftp:// support:\n{protocols}")
        # -k: no known_hosts to check against; HOME in the scratch directory
        # keeps the account's own files out of it.
        argv = [curl, "-q", "-sS", "-k", "--key", SSHD.client_key,
                "--pubkey", SSHD.client_key + ".pub", "-u", SSHD.user + ":", *args]
        p = subprocess.run(argv, cwd=self.s.local, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
                           env={**os.environ, "HOME": self.s.root})
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))

    def url(self, *parts):
        return f"sftp://127.0.0.1:{SSHD.port}{self.s.R(*parts)}"

    def test_upload_download_and_append(self):
        data = random_bytes(1_000_000, 13)
        write_file(self.s.L("up.bin"), data)
        self.curl("-T", "up.bin", self.url("up.bin"))
        self.assertEqual(read_file(self.s.R("up.bin")), data)
        self.curl("-o", "back.bin", self.url("up.bin"))
        self.assertEqual(read_file(self.s.L("back.bin")), data)
        # --append writes from offset 0 and relies on the server to put every
        # write at the end, in the order sent.
        write_file(self.s.R("log"), b"0123456789")
        self.curl("--append", "-T", "up.bin", self.url("log"))
        got = read_file(self.s.R("log"))
        self.assertEqual((len(got), got[:12]), (10 + len(data), b"0123456789" + data[:2]))
        self.assertTrue(got == b"0123456789" + data, "the appended bytes differ")


class ParamikoClient(SshdCase):
    def setUp(self):
        super().setUp()
        self.sftp = paramiko_sftp(self, SSHD.port, SSHD.user, SSHD.client_key)

    def test_put_get_list_stat_rename_remove(self):
        R = self.s.remote
        data = random_bytes(2_000_000, 12)
        write_file(self.s.L("up.bin"), data)
        self.assertEqual(self.sftp.normalize("."), self.home)
        # put confirms the size with a STAT of its own.
        attrs = self.sftp.put(self.s.L("up.bin"), f"{R}/up.bin")
        self.assertEqual(attrs.st_size, len(data))
        self.assertEqual(read_file(self.s.R("up.bin")), data)
        self.sftp.get(f"{R}/up.bin", self.s.L("back.bin"))
        self.assertEqual(read_file(self.s.L("back.bin")), data)
        os.mkdir(self.s.R("dir"))
        listing = {a.filename: a for a in self.sftp.listdir_attr(R)}
        self.assertEqual(sorted(listing), ["dir", "up.bin"])
        self.assertEqual(listing["up.bin"].st_size, len(data))
        self.assertTrue(stat.S_ISDIR(listing["dir"].st_mode))
        st = self.sftp.stat(f"{R}/up.bin")
        local = os.stat(self.s.R("up.bin"))
        self.assertEqual((st.st_size, st.st_mode, st.st_mtime),
                         (local.st_size, local.st_mode, int(local.st_mtime)))
        self.assertIsNone(st.st_uid)  # stdsftp's, not another server's, reply
        self.sftp.rename(f"{R}/up.bin", f"{R}/dir/moved.bin")
        self.assertEqual(os.listdir(self.s.R("dir")), ["moved.bin"])
        self.assertEqual(read_file(self.s.R("dir", "moved.bin")), data)
        self.sftp.remove(f"{R}/dir/moved.bin")
        self.sftp.rmdir(f"{R}/dir")
        self.assertEqual(os.listdir(R), [])
        with self.assertRaises(FileNotFoundError):
            self.sftp.stat(f"{R}/dir")


if __name__ == "__main__":
    unittest.main(verbosity=2)
