#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Whole-file transfers as a user makes them: OpenSSH's sftp client through a
real sshd on 127.0.0.1, one sshd per server, rounds alternating A B A B.

  sshd_transfer.py --size MIB --rounds N --measure PATH --tsv FILE NAME=CMD NAME=CMD

Each round gets and puts one file of random bytes on /dev/shm with 64
requests outstanding (sftp -R 64), checks every byte, and times the sftp
command from start to exit (SSH handshake included). sshd starts each server
through stdsftp-measure (--measure), which records the server process's own
CPU time and peak RSS, not sshd's. The first NAME=CMD is A, the second B.
Appends one tab-separated line per figure and subject to FILE, as
stdsftp-bench --tsv does: workload k figure unit better subject median samples.
"""
import argparse
import filecmp
import os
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=512, help="MiB")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--measure", required=True, help="the stdsftp-measure program")
    ap.add_argument("--tsv", required=True)
    ap.add_argument("servers", nargs=2, metavar="NAME=CMD")
    args = ap.parse_args()
    servers = [s.split("=", 1) for s in args.servers]
    measure = os.path.abspath(args.measure)

    import sshd_test  # the test suite's loopback sshd, with throwaway keys
    from interop_util import Scratch, SftpBatch

    scratch = Scratch("stdsftp-sshd-bench-", "/dev/shm" if os.path.isdir("/dev/shm") else None)
    daemons = {}
    usage_file = {name: os.path.join(scratch.root, f"usage-{i}") for i, (name, _) in enumerate(servers)}
    ops = ("get", "put")
    figures = {}  # (name, op) -> figure -> samples
    try:
        for name, cmd in servers:
            os.environ["STDSFTP_SERVER"] = f"{measure} {usage_file[name]} {cmd}"
            daemons[name] = sshd_test.Sshd()
        src, dst = scratch.L("source"), scratch.R("copy")
        with open(src, "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(1 << 20))
        sessions = {name: 0 for name, _ in servers}
        gib = args.size / 1024
        for _ in range(args.rounds):
            for name, _ in servers:
                client = SftpBatch(scratch, daemons[name].sftp_target())
                for op in ops:
                    t = time.monotonic()
                    client.run(f"{op} {src} {dst}", "-R", "64")  # fails on a non-zero exit
                    elapsed = time.monotonic() - t
                    sessions[name] += 1
                    user, system, peak, status = wait_for_usage(usage_file[name], sessions[name])
                    if status != "0":
                        sys.exit(f"{name} {op}: the server exited with status {status}")
                    if not filecmp.cmp(src, dst, shallow=False):
                        sys.exit(f"{name} {op}: the copy differs from the source")
                    os.unlink(dst)
                    cpu = float(user) + float(system)
                    f = figures.setdefault((name, op), {})
                    for key, value in (("throughput", args.size / elapsed),
                                       ("cpu_per_gib", cpu / gib),
                                       ("server_cpu", cpu),
                                       ("server_user", float(user)),
                                       ("server_sys", float(system)),
                                       ("peak_rss", float(peak))):
                        f.setdefault(key, []).append(value)
                    print(f"  sshd {op:4} {name:12} {args.size / elapsed:7.1f} MiB/s,"
                          f" server {cpu / gib:.3f} s/GiB, {peak} KiB", file=sys.stderr)
    finally:
        for d in daemons.values():
            d.cleanup()
        scratch.cleanup()

    meta = {"throughput": ("MiB/s", "higher"), "cpu_per_gib": ("s/GiB", "lower"),
            "server_cpu": ("s", "lower"), "server_user": ("s", "info"),
            "server_sys": ("s", "info"), "peak_rss": ("KiB", "lower")}
    with open(args.tsv, "a") as out:
        for op in ops:
            for name, _ in servers:
                for key, samples in figures[name, op].items():
                    unit, better = meta[key]
                    out.write(f"sftp-{op}\t64\t{key}\t{unit}\t{better}\t{name}\t"
                              f"{statistics.median(samples):.6g}\t"
                              + ",".join(f"{x:.6g}" for x in samples) + "\n")


if __name__ == "__main__":
    main()
