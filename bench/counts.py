#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Counts per request that explain the CPU figures: futex calls, context
switches, CPU migrations and reply writes of one run of each transfer, for
both servers.

  counts.py --tool STDSFTP-BENCH --tsv FILE --work DIR --size N
            NAME=CMD NAME=CMD [stdsftp-bench options...] JOB...

A JOB is WORKLOAD:K (download:64, upload:1, slow-seq:64, ...). Each job
runs twice per server, once under `strace -f` tracing futex calls and
reply writes (the write, writev, sendmsg and sendmmsg calls on its
standard output: what an SSH server has to read, and pack, per request);
strace slows every traced call, so only its counts are used) and once under
`perf stat` (context switches, CPU migrations and, where the kernel's
tracepoints are readable, futex calls again, undisturbed), where
`perf stat -e instructions true` works. Options after the servers go to
stdsftp-bench as they are (--scratch, --slow-file, ...). Appends to FILE
one line per figure and subject, as stdsftp-bench --tsv does: workload k
figure unit better subject median samples, where a request is 32 KiB
moved.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

sys.dont_write_bytecode = True

CHUNK = 32768


def works(argv):
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


REPLY_WRITES = ("write", "writev", "sendmsg", "sendmmsg")
TRACED = ("futex",) + REPLY_WRITES
# "PID call(FD, ..." as strace -f writes a call's start; a call another
# thread interrupted goes on in a "<... call resumed>" line, not counted.
CALL = re.compile(r"^\d+\s+(\w+)\((\d+)?")


def strace_calls(path):
    """(futex calls, reply writes) from strace -f's log."""
    futex = replies = 0
    with open(path) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            if m.group(1) == "futex":
                futex += 1
            elif m.group(1) in REPLY_WRITES and m.group(2) == "1":
                replies += 1
    return futex, replies


def perf_counts(path):
    """event -> count from perf stat -x, output: value,unit,event,..."""
    counts = {}
    with open(path) as f:
        for line in f:
            c = line.strip().split(",")
            if len(c) >= 3 and not line.startswith("#"):
                try:
                    counts[c[2]] = float(c[0])
                except ValueError:
                    pass  # "<not counted>" or "<not supported>"
    return counts


def size_of(value):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if value[-1:] in units:
        return int(float(value[:-1]) * units[value[-1]])
    return int(value)


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--tsv", required=True)
    ap.add_argument("--work", required=True, help="a directory for the counters' files")
    ap.add_argument("--size", required=True, help="download and upload size (N[KMG])")
    ap.add_argument("--slow-size", help="the --slow-file's size, for slow-* jobs")
    args, rest = ap.parse_known_args()
    servers = [r.split("=", 1) for r in rest[:2]]
    if len(servers) != 2 or any(len(s) != 2 for s in servers):
        sys.exit("counts.py: two NAME=CMD first")
    passthrough = [r for r in rest[2:] if ":" not in r or r.startswith("-")]
    jobs = [r.rsplit(":", 1) for r in rest[2:] if ":" in r and not r.startswith("-")]

    have_strace = works(["strace", "-f", "-o", "/dev/null", "true"])
    have_perf = works(["perf", "stat", "-e", "instructions", "true"])
    events = ["context-switches", "cpu-migrations"]
    if have_perf and works(["perf", "stat", "-e", "syscalls:sys_enter_futex", "true"]):
        events.append("syscalls:sys_enter_futex")
    if not have_strace and not have_perf:
        sys.exit("counts.py: neither strace nor perf stat works here")

    lines = []
    for w, k in jobs:
        size = size_of(args.slow_size if w.startswith("slow-") else args.size)
        requests = (size + CHUNK - 1) // CHUNK
        figures = {}  # (figure, name) -> value
        for tool in ("strace", "perf"):
            if (tool == "strace" and not have_strace) or (tool == "perf" and not have_perf):
                continue
            out = {name: os.path.join(args.work, f"{tool}-{name}-{w}-{k}.txt")
                   for name, _ in servers}
            wrapped = []
            for name, cmd in servers:
                if tool == "strace":
                    wrapped.append(f"strace -f -qq -s 0 -e trace={','.join(TRACED)} "
                                   f"-o {shlex.quote(out[name])} {cmd}")
                else:
                    wrapped.append(f"perf stat -x, -o {shlex.quote(out[name])} "
                                   f"-e {','.join(events)} {cmd}")
            argv = [args.tool, "--server", wrapped[0], "--name", servers[0][0],
                    "--baseline", wrapped[1], "--baseline-name", servers[1][0],
                    "--rounds", "1", "--no-responder", "--no-ceiling", "--size", args.size,
                    "-k", k, *passthrough, w]
            p = subprocess.run(argv, stdout=subprocess.DEVNULL)
            if p.returncode != 0:
                print(f"counts.py: {w} K={k} under {tool} failed", file=sys.stderr)
                continue
            for name, _ in servers:
                if tool == "strace":
                    futex, replies = strace_calls(out[name])
                    figures["futex_strace_per_req", name] = futex / requests
                    figures["reply_writes_per_req", name] = replies / requests
                    continue
                c = perf_counts(out[name])
                for event, fig in (("context-switches", "csw_per_req"),
                                   ("cpu-migrations", "migrations_per_req"),
                                   ("syscalls:sys_enter_futex", "futex_per_req")):
                    if event in c:
                        figures[fig, name] = c[event] / requests
        for (fig, name), v in figures.items():
            lines.append(f"{w}\t{k}\t{fig}\t1/req\tlower\t{name}\t{v:.6g}\t{v:.6g}\n")
            print(f"  {w} K={k} {name:12} {fig} {v:.3g}", file=sys.stderr)
    with open(args.tsv, "a") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
