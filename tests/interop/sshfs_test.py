#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""sshfs mounting the server on its standard streams: a tar extraction and a
git workflow on the mount must leave exactly what the same work leaves on a
local directory.

sshfs pipelines freely (writes of a file, then its times, a read of what was
just written, a rename, without waiting for replies), so these scenarios fail
whenever the server lets a later request of a file overtake an earlier one.
Such races show only now and then: STDSFTP_INTEROP_REPEAT=N runs each
comparison N times in a row, each on a fresh mount and server.

sshfs starts its ssh_command with a host and "-s sftp"; the wrapper ignores
them and runs the server in the remote directory. No SSH server is involved.
"""

import sys

sys.dont_write_bytecode = True

import hashlib
import os
import random
import shlex
import stat
import subprocess
import time
import unittest

from interop_util import (Scratch, die_with_parent, random_bytes, require, require_fuse, scaled,
                          server_command, write_file)

# The wrapper starts the server with this umask; the local runs use it too,
# so both sides create the same modes.
UMASK = 0o022


def repeat_count():
    return max(1, int(os.environ.get("STDSFTP_INTEROP_REPEAT", "1")))


class SshfsMount:
    """The server's directory of a scratch mounted at point. sshfs runs in
    the foreground as our child, so it is ours to stop; should the test be
    killed, it gets SIGTERM, on which it unmounts itself."""

    def __init__(self, scratch, point):
        sshfs = require_fuse()
        self.fusermount = require("fusermount3", "fuse3")
        # The wrapper keeps the server's exit status and error output: a
        # sanitizer's report at exit would otherwise go unseen.
        self.status_path = os.path.join(scratch.root, "server.status")
        self.err_path = os.path.join(scratch.root, "server.err")
        line = " ".join(shlex.quote(w) for w in server_command())
        wrapper = os.path.join(scratch.root, "server")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\ncd {shlex.quote(scratch.remote)} || exit 1\numask {UMASK:03o}\n"
                    f"TZ=UTC {line} 2>{shlex.quote(self.err_path)}\n"
                    f"echo $? >{shlex.quote(self.status_path)}\n")
        os.chmod(wrapper, 0o755)
        self.point = point
        os.mkdir(point)
        self.log_path = os.path.join(scratch.root, "sshfs.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [sshfs, "-f", "-o", f"ssh_command={wrapper}", "stdsftp:", point],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=die_with_parent)
        deadline = time.monotonic() + scaled(30, 120)
        while not os.path.ismount(point):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.unmount()
                raise AssertionError(f"sshfs did not mount:\n{self.log()}")
            time.sleep(0.05)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def unmount(self):
        if os.path.ismount(self.point):
            r = subprocess.run([self.fusermount, "-u", self.point], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0:  # busy: detach it now, it goes once unused
                subprocess.run([self.fusermount, "-u", "-z", self.point],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def server_result(self):
        """The server's exit status and error output once it has ended (it
        ends when sshfs closes its input), or None if it does not end."""
        deadline = time.monotonic() + scaled(30, 120)
        while time.monotonic() < deadline:
            if os.path.exists(self.status_path):
                with open(self.status_path) as f:
                    status = f.read().strip()
                if status:
                    with open(self.err_path, errors="replace") as f:
                        return status, f.read()
            time.sleep(0.05)
        return None


def snapshot(root, times=True):
    """Every entry under root, by relative path: its type, mode, size, digest
    and (if times) whole-second mtime, which is all SFTP carries."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            entry = {"mode": oct(st.st_mode)}
            if times:
                entry["mtime"] = int(st.st_mtime)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry["size"] = st.st_size
                    entry["sha256"] = hashlib.sha256(f.read()).hexdigest()
            entries[rel] = entry
    return entries


def differences(want, got, limit=20):
    """A readable list of what differs between two snapshots."""
    lines = []
    for rel in sorted(set(want) | set(got)):
        if want.get(rel) != got.get(rel):
            lines.append(f"{rel}: want {want.get(rel)}, got {got.get(rel)}")
    more = f"\n... and {len(lines) - limit} more" if len(lines) > limit else ""
    return "\n".join(lines[:limit]) + more


def make_tree(root, files, seed):
    """A tree of nested directories and files of every size that matters to
    a transfer (empty, one byte, around the 32 and 64 KiB request sizes, a
    few hundred KiB, one over a MiB), of several modes, dated in the past."""
    rng = random.Random(seed)
    dirs = [""]
    for i in range(max(4, files // 30)):
        parent = rng.choice(dirs)
        if parent.count(os.sep) >= 4:
            parent = ""
        d = os.path.join(parent, f"dir{i:03}")
        os.mkdir(os.path.join(root, d))
        dirs.append(d)
    edge_sizes = [0, 1, 4095, 4096, 32767, 32768, 32769, 65535, 65536, 65537, 200_000, 1_100_000]
    modes = [0o644] * 12 + [0o600, 0o755, 0o640, 0o444, 0o700]
    for i in range(files):
        if i < len(edge_sizes):
            size = edge_sizes[i]
        elif rng.random() < 0.04:
            size = rng.randrange(65_537, 300_000)
        else:
            size = rng.choice([0, rng.randrange(1, 200), rng.randrange(200, 20_000)])
        path = os.path.join(root, rng.choice(dirs), f"file{i:04}.dat")
        write_file(path, random_bytes(size, seed * 100_003 + i), mode=rng.choice(modes),
                   mtime=rng.randrange(1_000_000_000, 1_600_000_000))
    # Deepest first: dating a directory's contents touches it no more.
    for d in sorted(dirs[1:], key=lambda d: -d.count(os.sep)):
        os.chmod(os.path.join(root, d), rng.choice([0o755, 0o755, 0o700, 0o750]))
        t = rng.randrange(1_000_000_000, 1_600_000_000)
        os.utime(os.path.join(root, d), (t, t))


def run(argv, cwd, env=None, timeout=None):
    p = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout or scaled(600, 1800), preexec_fn=lambda: os.umask(UMASK))
    out = p.stdout.decode("utf-8", "replace")
    if p.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} in {cwd} exited with {p.returncode}:\n{out}")
    return out


class SshfsCase(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.cleanup)

    def rounds(self, one_round):
        """Runs one_round(scratch, mount point) on a fresh mount, as many
        times as asked; the mount goes whatever happens in the round."""
        n = repeat_count()
        for i in range(n):
            s = Scratch(prefix="stdsftp-sshfs-")
            try:
                mount = SshfsMount(s, os.path.join(s.root, "mnt"))
                try:
                    one_round(s, mount.point)
                except AssertionError as e:
                    raise AssertionError(f"round {i + 1} of {n}: {e}\nsshfs output:\n"
                                         f"{mount.log()}") from None
                finally:
                    mount.unmount()
                self.assertEqual(mount.server_result(), ("0", ""),
                                 f"round {i + 1} of {n}: the server's exit status and errors")
            finally:
                s.cleanup()


class Tar(SshfsCase):
    def test_extracting_a_tree_matches_a_local_extraction(self):
        tar = require("tar", "tar")
        src = self.s.L("src")
        os.mkdir(src)
        make_tree(src, scaled(3000, 600), seed=13)
        archive = self.s.L("tree.tar")
        # Root extracts owners and modes as archived: make them fixed.
        run([tar, "--format=gnu", "--sort=name", "--numeric-owner", "--owner=0", "--group=0",
             "-cf", archive, "-C", src, "."], cwd=self.s.root)
        ref = self.s.L("ref")
        os.mkdir(ref)
        run([tar, "-xf", archive, "-C", ref], cwd=self.s.root)
        want = snapshot(ref)
        self.assertEqual(want, snapshot(src), "the local extraction itself differs")

        def one_round(s, mnt):
            run([tar, "-xf", archive, "-C", mnt], cwd=s.root)
            # What the server's disk holds, and what a user of the mount sees.
            for where, root in (("on the server's disk", s.remote), ("through the mount", mnt)):
                got = snapshot(root)
                if got != want:
                    self.fail(f"{where}:\n{differences(want, got)}")

        self.rounds(one_round)


class Git(SshfsCase):
    def git_env(self, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        env.update({
            "HOME": home, "LC_ALL": "C", "TZ": "UTC",
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
            "GIT_AUTHOR_NAME": "A U Thor", "GIT_AUTHOR_EMAIL": "author@example.com",
            "GIT_COMMITTER_NAME": "C O Mitter", "GIT_COMMITTER_EMAIL": "committer@example.com",
        })
        return env

    def workflow(self, base, home):
        """init, add, commit, branch, merge, gc and clone under base; returns
        the histories, statuses and trees a user would look at."""
        git = require("git", "git")
        env = self.git_env(home)
        clock = iter(range(1_600_000_000, 1_600_100_000, 60))

        def g(*args, cwd=os.path.join(base, "repo")):
            # Every commit gets the next fixed date: the same work gives the
            # same commit ids everywhere.
            t = f"{next(clock)} +0000"
            return run([git, *args], cwd=cwd, env={**env, "GIT_AUTHOR_DATE": t,
                                                   "GIT_COMMITTER_DATE": t})

        def put(rel, data, mode=None):
            path = os.path.join(base, "repo", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_file(path, data, mode=mode)

        g("init", "-q", "-b", "main", "repo", cwd=base)
        put("README", b"A project.\n")
        put("src/main.c", b"int main(void) { return 0; }\n")
        put("src/util.c", b"".join(b"int f%d(void) { return %d; }\n" % (i, i) for i in range(2000)))
        put("bin/run.sh", b"#!/bin/sh\nexec true\n", mode=0o755)
        put("data/blob.bin", random_bytes(300_000, 1))
        put("empty", b"")
        g("add", "-A")
        g("commit", "-q", "-m", "First")
        g("checkout", "-q", "-b", "feature")
        put("src/main.c", b"int main(void) { return 1; }\n")
        put("docs/notes.txt", b"notes\n" * 500)
        g("mv", "src/util.c", "src/helpers.c")
        g("add", "-A")
        g("commit", "-q", "-m", "Feature")
        g("checkout", "-q", "main")
        put("README", b"A project, documented.\n")
        with open(os.path.join(base, "repo", "data", "blob.bin"), "ab") as f:
            f.write(random_bytes(100_000, 2))
        g("commit", "-q", "-a", "-m", "Main")
        g("merge", "-q", "--no-edit", "feature")
        g("tag", "-a", "-m", "Version 1", "v1")
        g("gc", "-q")
        # Copies, not hard links: git checks a link by its inode number, and
        # sshfs makes up inode numbers per path (SFTP carries none).
        g("clone", "-q", "--no-hardlinks", "repo", "clone", cwd=base)

        result = {}
        for name in ("repo", "clone"):
            where = os.path.join(base, name)
            result[name + " log"] = g("log", "--all", "--graph",
                                      "--format=%H %P %an %ad %cn %cd %s%d", "--date=raw", cwd=where)
            result[name + " status"] = g("status", "--porcelain", cwd=where)
            result[name + " fsck"] = g("fsck", "--full", "--strict", cwd=where)
            tree = snapshot(where, times=False)
            result[name + " tree"] = {k: v for k, v in tree.items()
                                      if k != ".git" and not k.startswith(".git/")}
        return result

    def test_a_repository_workflow_matches_a_local_one(self):
        local = self.s.L("work")
        os.mkdir(local)
        want = self.workflow(local, self.s.root)
        self.assertEqual(want["repo status"], "")
        self.assertIn("tag: v1", want["repo log"])

        def one_round(s, mnt):
            got = self.workflow(mnt, s.root)
            # The fresh clone as the server's disk holds it, too.
            got["clone tree on the server's disk"] = {
                k: v for k, v in snapshot(os.path.join(s.remote, "clone"), times=False).items()
                if k != ".git" and not k.startswith(".git/")}
            expected = {**want, "clone tree on the server's disk": want["clone tree"]}
            wrong = []
            for key, value in expected.items():
                if value == got[key]:
                    continue
                if isinstance(value, dict):
                    wrong.append(f"{key}:\n{differences(value, got[key])}")
                else:
                    wrong.append(f"{key}: want\n{value}got\n{got[key]}")
            if wrong:
                self.fail("\n".join(wrong))

        self.rounds(one_round)


if __name__ == "__main__":
    unittest.main(verbosity=2)
