# SPDX-License-Identifier: MIT
"""Shared pieces of the interoperability scenarios.

The server command comes from STDSFTP_SERVER, split on blanks like the C++
end-to-end tests do (so "qemu-arm-static /abs/stdsftp" works), and falls back
to STDSFTP_DEFAULT_SERVER, which the build sets to the native binary.
"""

import ctypes
import os
import random
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import warnings


def server_command():
    """The server command line as a list, with the program made absolute."""
    line = os.environ.get("STDSFTP_SERVER") or os.environ.get("STDSFTP_DEFAULT_SERVER")
    if not line:
        raise RuntimeError("set STDSFTP_SERVER to the server command line")
    words = line.split()
    # The scenarios change directories, so relative words must not dangle.
    found = shutil.which(words[0])
    if found:
        words[0] = os.path.abspath(found)
    words[1:] = [os.path.abspath(w) if os.path.exists(w) else w for w in words[1:]]
    return words


def slow_server():
    """True under emulation or for sanitizer and debug builds: big transfers
    shrink so the whole suite stays within the CI budget."""
    if os.environ.get("STDSFTP_INTEROP_SLOW"):
        return True
    return any(os.path.basename(w).startswith("qemu") for w in server_command())


def scaled(native, slow):
    return slow if slow_server() else native


def require(program, package):
    path = shutil.which(program)
    if not path:
        raise AssertionError(f"{program} not found: install the Debian package {package}")
    return path


def require_fuse():
    """sshfs needs the kernel's FUSE device; a machine without one (some
    containers) cannot mount at all, which says nothing of the server."""
    if not os.path.exists("/dev/fuse"):
        raise unittest.SkipTest("no /dev/fuse on this machine: sshfs cannot mount")
    return require("sshfs", "sshfs")


def write_server_wrapper(path, cwd):
    """An executable that starts the server in cwd: OpenSSH's sftp -D runs a
    program, and the server serves relative paths from its own directory.
    A fixed umask and zone make created modes and listing dates predictable."""
    line = " ".join(shlex.quote(w) for w in server_command())
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\ncd {shlex.quote(cwd)} || exit 1\numask 022\n"
                f"TZ=UTC exec {line}\n")
    os.chmod(path, 0o755)
    return path


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def write_file(path, data, mode=None, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def make_big_file(path, size):
    """A file of pseudo-random content (no runs a transfer could get right by
    accident), written in pieces to keep memory flat."""
    rng = random.Random(size)
    block = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(block, left)
            f.write(rng.randbytes(n))
            left -= n


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Scratch:
    """A temporary directory with a local side L (the client's directory) and a
    remote side R (the server's directory)."""

    def __init__(self, prefix="stdsftp-interop-", dir=None):
        self._dir = tempfile.TemporaryDirectory(prefix=prefix, dir=dir)
        self.root = self._dir.name
        self.local = os.path.join(self.root, "L")
        self.remote = os.path.join(self.root, "R")
        os.mkdir(self.local)
        os.mkdir(self.remote)

    def L(self, *parts):
        return os.path.join(self.local, *parts)

    def R(self, *parts):
        return os.path.join(self.remote, *parts)

    def cleanup(self):
        self._dir.cleanup()


class SftpBatch:
    """OpenSSH's sftp in batch mode, run from the local side of a scratch
    directory; target is what follows the options (-D and the server, or
    the destination of an SSH connection)."""

    def __init__(self, scratch, target):
        self.sftp = require("sftp", "openssh-client")
        self.scratch = scratch
        self.target = list(target)
        self.timeout = scaled(240, 600)

    def run(self, batch, *options, check=True):
        """Runs the batch lines; returns (exit status, the client's output with
        stdout and stderr in the order it wrote them)."""
        batch_path = os.path.join(self.scratch.root, "batch")
        with open(batch_path, "w") as f:
            f.write(batch if batch.endswith("\n") else batch + "\n")
        argv = [self.sftp, "-q", *options, "-b", batch_path, *self.target]
        p = subprocess.run(argv, cwd=self.scratch.local, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=self.timeout)
        # The client ends its error lines with CR LF.
        out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        if check and p.returncode != 0:
            raise AssertionError(f"sftp exited with {p.returncode}:\n{out}")
        return p.returncode, out


def sftp_direct(scratch):
    """The client against the server on pipes (sftp -D), the server started
    in the remote side."""
    wrapper = write_server_wrapper(os.path.join(scratch.root, "server"), scratch.remote)
    return SftpBatch(scratch, ["-D", wrapper])


# Pieces of the fixtures that run an SSH server on loopback (sshd, dropbear).

def die_with_parent():
    """A preexec_fn: the child ends with this process, should a timeout kill
    the test before it can stop the child by its pid."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LoopbackServer:
    """An SSH server in the foreground on 127.0.0.1 and a free port, its
    output in log_path, ended with this process or by its pid. A subclass
    sets log_path and calls start with a function from the port to the
    command line."""

    process = None
    log_path = None

    def start(self, name, command):
        for _ in range(3):  # another process may take the port first
            self.port = free_port()
            if self._launch(command(self.port)):
                return
        raise AssertionError(f"{name} did not start:\n{self.log()}")

    def _launch(self, argv):
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        self.stop()
        return False

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def ssh_client_options(key):
    """OpenSSH client options for a throwaway server: only this key, no
    configuration, agent or known hosts of the machine's."""
    return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-o", "LogLevel=ERROR", "-o", f"IdentityFile={key}"]


def paramiko_sftp(case, port, user, key):
    """A paramiko SFTP client over SSH to 127.0.0.1:port, closed when the test
    case ends."""
    try:
        with warnings.catch_warnings():  # noise from paramiko's own imports
            warnings.simplefilter("ignore", DeprecationWarning)
            import paramiko
    except ImportError:
        case.fail("paramiko not found: install the Debian package python3-paramiko")
    ssh = paramiko.SSHClient()
    ssh.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    ssh.connect("127.0.0.1", port=port, username=user, key_filename=key,
                look_for_keys=False, allow_agent=False, timeout=30)
    case.addCleanup(ssh.close)
    sftp = ssh.open_sftp()
    case.addCleanup(sftp.close)
    return sftp
