#!/usr/bin/python3
"""Whole-file transfers as a user makes them: OpenSSH's sftp client through a
real sshd on 127.0.0.1, one sshd per server, rounds alternating A B A B.

  sshd_transfer.py --size MIB --rounds N --tsv FILE --md FILE NAME=CMD NAME=CMD

Each round gets and puts one file of random bytes on /dev/shm with 64
requests outstanding (sftp -R 64), checks every byte, and times the sftp
command from start to exit (SSH handshake included). The first NAME=CMD is
A, the second B. Writes one tab-separated line per figure and subject (as
stdsftp-bench --tsv does) and a Markdown section with the medians.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing left behind in the tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=512, help="MiB")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tsv", required=True)
    ap.add_argument("--md", required=True)
    ap.add_argument("servers", nargs=2, metavar="NAME=CMD")
    args = ap.parse_args()
    servers = [s.split("=", 1) for s in args.servers]

    import sshd_test  # the test suite's loopback sshd, with throwaway keys
    from interop_util import Scratch, SftpBatch

    scratch = Scratch("stdsftp-sshd-bench-", "/dev/shm" if os.path.isdir("/dev/shm") else None)
    daemons = {}
    try:
        for name, cmd in servers:
            os.environ["STDSFTP_SERVER"] = cmd
            daemons[name] = sshd_test.Sshd()
        src, dst = scratch.L("source"), scratch.R("copy")
        with open(src, "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(1 << 20))
        samples = {(name, op): [] for name, _ in servers for op in ("get", "put")}
        for _ in range(args.rounds):
            for name, _ in servers:
                client = SftpBatch(scratch, daemons[name].sftp_target())
                for op in ("get", "put"):
                    t = time.monotonic()
                    client.run(f"{op} {src} {dst}", "-R", "64")  # fails on a non-zero exit
                    elapsed = time.monotonic() - t
                    if not filecmp.cmp(src, dst, shallow=False):
                        sys.exit(f"{name} {op}: the copy differs from the source")
                    os.unlink(dst)
                    samples[name, op].append(args.size / elapsed)
                    print(f"  sshd {op:4} {name:12} {args.size / elapsed:7.1f} MiB/s", file=sys.stderr)
    finally:
        for d in daemons.values():
            d.cleanup()
        scratch.cleanup()

    a, b = servers[0][0], servers[1][0]
    med = {k: statistics.median(v) for k, v in samples.items()}
    with open(args.tsv, "w") as f:
        for (name, op), v in samples.items():
            f.write(f"sftp-{op}\t64\tthroughput\tMiB/s\thigher\t{name}\t{med[name, op]:.1f}\t"
                    + ",".join(f"{x:.1f}" for x in v) + "\n")
    version = subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip()
    with open(args.md, "w") as f:
        f.write(f"""## Through a real SSH server

What a user sees: OpenSSH's `sftp` client ({version}) getting and putting one
{args.size} MiB file through `sshd` on 127.0.0.1, which starts each server as its
`sftp` subsystem; default cipher, 64 requests outstanding (`-R 64`), every byte
checked, the time from starting `sftp` to its exit. Medians of {args.rounds} rounds, A and B
alternating. The SSH server's encryption shares the machine's processors with
both ends.

| Transfer | {a} | {b} | A/B |
|---|---:|---:|---:|
""")
        for op, label in (("get", "get (download)"), ("put", "put (upload)")):
            x, y = med[a, op], med[b, op]
            f.write(f"| {label}, MiB/s | {x:.1f} | {y:.1f} | {x / y:.2f} |\n")
        f.write("\n")


if __name__ == "__main__":
    main()
