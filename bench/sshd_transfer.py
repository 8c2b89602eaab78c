#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Whole-file transfers as a user makes them: OpenSSH's sftp client through a
real SSH server on 127.0.0.1, or with the server as its own child (sftp -D),
one per server and way, rounds alternating A B A B.

  sshd_transfer.py --size MIB --rounds N --measure PATH --tsv FILE
                   [--via sshd,dropbear,direct] [--ops get,put]
                   NAME=CMD NAME=CMD [NAME=CMD]

The SSH servers are the test suite's fixtures: OpenSSH's sshd, which gives
the server a socketpair, and dropbear, which gives it pipes; sftp -D gives
it a socketpair to the client itself. Each round gets and puts one file of
random bytes on /dev/shm with 64 requests outstanding (sftp -R 64), checks
every byte, and times the sftp command from start to exit (SSH handshake
included). The server runs under stdsftp-measure (--measure), which records
the server process's own CPU time and peak RSS, and the CPU time its peer
used meanwhile: the SSH server's session process, which encrypts, or with
sftp -D the client. On a device the SSH server's CPU is what limits a
transfer, so the total of both per GiB is shown too. The first NAME=CMD is
A, the last B; a third between them (an earlier build of A) runs in the
same rounds, after A. --ops leaves out get or put. Appends one tab-separated line per figure and subject to
FILE, as stdsftp-bench --tsv does: workload k figure unit better subject
median samples, the workloads sftp-get and sftp-put through sshd,
dropbear-get and dropbear-put through dropbear, direct-get and direct-put
with sftp -D.
"""
import argparse
import filecmp
import os
import shutil
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing left behind in the tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))


def usage_lines(path):
    try:
        with open(path) as f:
            return [line.split() for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def wait_for_usage(path, count, timeout=30):
    """The server's line, written by stdsftp-measure once the server has
    exited, which may be a moment after the client has."""
    deadline = time.monotonic() + timeout
    while True:
        lines = usage_lines(path)
        if len(lines) >= count:
            return lines[count - 1]
        if time.monotonic() > deadline:
            sys.exit(f"{path}: no usage line from the server after {timeout} s")
        time.sleep(0.01)


class Transfers:
    """The SSH servers, one per server and SSH server, and the figures of
    every transfer through them."""

    def __init__(self, args, servers, scratch):
        import dropbear_test  # the test suite's loopback SSH servers, with throwaway keys
        import sshd_test
        from interop_util import SftpBatch

        self.fixtures = {"sshd": (sshd_test.Sshd, "sftp"),
                         "dropbear": (dropbear_test.Dropbear, "dropbear"),
                         "direct": (None, "direct")}
        self.batch = SftpBatch
        self.args, self.scratch = args, scratch
        self.vias = [v for v in args.via.split(",") if v]
        for v in self.vias:
            if v not in self.fixtures:
                sys.exit(f"unknown SSH server {v}: one of {', '.join(self.fixtures)}")
        self.daemons = {}  # (via, name) -> the running SSH server
        self.usage_file = {(v, name): os.path.join(scratch.root, f"usage-{v}-{i}")
                           for v in self.vias for i, (name, _) in enumerate(servers)}
        self.sessions = {}
        self.figures = {}  # (workload, name) -> figure -> samples
        measure = os.path.abspath(args.measure)
        for v in self.vias:
            for i, (name, cmd) in enumerate(servers):
                if v == "dropbear":
                    cmd = self.outside_subsystem(cmd, i)
                line = f"{measure} {self.usage_file[v, name]} {cmd}"
                if v == "direct":
                    self.daemons[v, name] = self.direct_target(line, i)
                else:
                    os.environ["STDSFTP_SERVER"] = line
                    self.daemons[v, name] = self.fixtures[v][0]()
                self.sessions[v, name] = 0

    def outside_subsystem(self, cmd, i):
        """The command, with its program copied elsewhere where it is the file
        that dropbear's fixture covers with its wrapper (OpenSSH's
        sftp-server, in Debian): run from there, the wrapper would start
        itself."""
        import dropbear_test
        words = cmd.split()
        program = shutil.which(words[0]) or words[0]
        if os.path.realpath(program) != os.path.realpath(dropbear_test.SUBSYSTEM):
            return cmd
        copy = os.path.join(self.scratch.root, f"server-{i}")
        shutil.copy2(program, copy)
        return " ".join([copy, *words[1:]])

    def direct_target(self, line, i):
        """sftp -D's argument: a script that starts the server in the remote
        side, so that the client is the measured server's parent."""
        import shlex
        script = os.path.join(self.scratch.root, f"direct-{i}")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\ncd {shlex.quote(self.scratch.remote)} || exit 1\nexec {line}\n")
        os.chmod(script, 0o755)
        return script

    def target(self, via, name):
        d = self.daemons[via, name]
        return ["-D", d] if via == "direct" else d.sftp_target()

    def workload(self, via, op):
        return f"{self.fixtures[via][1]}-{op}"

    def cleanup(self):
        for d in self.daemons.values():
            if not isinstance(d, str):
                d.cleanup()

    def run(self, via, name, op, src, dst):
        """One get or put of one server through one SSH server."""
        client = self.batch(self.scratch, self.target(via, name))
        t = time.monotonic()
        client.run(f"{op} {src} {dst}", "-R", "64")  # fails on a non-zero exit
        elapsed = time.monotonic() - t
        self.sessions[via, name] += 1
        user, system, peak, status, peer_cpu, peer = wait_for_usage(
            self.usage_file[via, name], self.sessions[via, name])[:6]
        if status != "0":
            sys.exit(f"{name} {op} through {via}: the server exited with status {status}")
        if not filecmp.cmp(src, dst, shallow=False):
            sys.exit(f"{name} {op} through {via}: the copy differs from the source")
        os.unlink(dst)
        cpu = float(user) + float(system)
        peer_cpu = float(peer_cpu)
        if peer_cpu < 0:
            sys.exit(f"{name} {op} through {via}: no peer process found for the server")
        size = self.args.size
        gib = size / 1024
        f = self.figures.setdefault((self.workload(via, op), name), {})
        for key, value in (("throughput", size / elapsed),
                           ("cpu_per_gib", cpu / gib),
                           ("peer_cpu_per_gib", peer_cpu / gib),
                           ("total_cpu_per_gib", (cpu + peer_cpu) / gib),
                           ("server_cpu", cpu),
                           ("server_user", float(user)),
                           ("server_sys", float(system)),
                           ("peak_rss", float(peak))):
            f.setdefault(key, []).append(value)
        print(f"  {via:8} {op:4} {name:12} {size / elapsed:7.1f} MiB/s,"
              f" server {cpu / gib:.3f} s/GiB, {peer} {peer_cpu / gib:.3f} s/GiB,"
              f" {peak} KiB", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=512, help="MiB")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--measure", required=True, help="the stdsftp-measure program")
    ap.add_argument("--tsv", required=True)
    ap.add_argument("--via", default="sshd,dropbear,direct",
                    help="SSH servers (sshd, dropbear) or direct (sftp -D), comma-separated")
    ap.add_argument("--ops", default="get,put", help="get, put or both, comma-separated")
    ap.add_argument("servers", nargs="+", metavar="NAME=CMD")
    args = ap.parse_args()
    if len(args.servers) not in (2, 3) or any("=" not in s for s in args.servers):
        sys.exit("sshd_transfer.py: two or three NAME=CMD")
    servers = [s.split("=", 1) for s in args.servers]
    ops = tuple(op for op in ("get", "put") if op in args.ops.split(","))
    if not ops:
        sys.exit("sshd_transfer.py: --ops names neither get nor put")
    from interop_util import Scratch

    scratch = Scratch("stdsftp-sshd-bench-", "/dev/shm" if os.path.isdir("/dev/shm") else None)
    transfers = None
    try:
        transfers = Transfers(args, servers, scratch)
        src, dst = scratch.L("source"), scratch.R("copy")
        with open(src, "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(1 << 20))
        for _ in range(args.rounds):
            for v in transfers.vias:
                for name, _ in servers:
                    for op in ops:
                        transfers.run(v, name, op, src, dst)
    finally:
        if transfers:
            transfers.cleanup()
        scratch.cleanup()

    meta = {"throughput": ("MiB/s", "higher"), "cpu_per_gib": ("s/GiB", "lower"),
            "peer_cpu_per_gib": ("s/GiB", "lower"), "total_cpu_per_gib": ("s/GiB", "lower"),
            "server_cpu": ("s", "lower"), "server_user": ("s", "info"),
            "server_sys": ("s", "info"), "peak_rss": ("KiB", "lower")}
    with open(args.tsv, "a") as out:
        for v in transfers.vias:
            for op in ops:
                w = transfers.workload(v, op)
                for name, _ in servers:
                    for key, samples in transfers.figures[w, name].items():
                        unit, better = meta[key]
                        out.write(f"{w}\t64\t{key}\t{unit}\t{better}\t{name}\t"
                                  f"{statistics.median(samples):.6g}\t"
                                  + ",".join(f"{x:.6g}" for x in samples) + "\n")


if __name__ == "__main__":
    main()
