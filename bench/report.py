#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes bench/results.md and bench/throughput.png from the suite's
results.tsv, as scripts/bench runs it:

  report.py --tsv FILE --md FILE --png FILE [facts of the run...]

results.tsv holds one line per figure, subject and pass:
  pass part workload k figure unit better subject median samples
where pass is "all" (every CPU, quiet), "pinned" (taskset to a few CPUs),
"busy" (those CPUs with a busy loop on each) or "preempted" (bursts of a
real-time busy loop), part is the step of the suite (main, sweep, slow,
sshd) or the storage of the transfers (tmpfs, ext4, slowfs: slow FUSE with
direct_io, slowcache: slow FUSE with the page cache in front), and k the
requests outstanding (0: serial). Subjects: stdsftp (A), stdsftp-before
(an earlier build, where the run had one), sftp-server (B), responder,
writer (one writer of 1 MiB calls, beside the slow uploads) and pipe. A
subject whose runs failed has one line
  pass part workload k - - - subject FAILED message
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True

A, B, PIPE, REF = "stdsftp", "sftp-server", "pipe", "responder"
BEFORE, WRITER = "stdsftp-before", "writer"
# Slow FUSE downloads at 64 outstanding before contiguous READs were merged:
# stdsftp d879d40 on the machine of that measurement (direct_io, 2 ms a
# call, 16 MiB), the figure the "3× today's" target counts from where the
# run has no earlier build beside it.
SLOW_DOWNLOAD_BEFORE = 167.0
PASSES = ("all", "pinned")
PARTS = {
    "main": "Directly on pipes",
    "sweep": "Throughput against outstanding requests",
    "slow": "Slow storage",
    "sshd": "Through a real SSH server",
}
STORAGES = {
    "tmpfs": "tmpfs",
    "ext4": "ext4",
    "slowfs": "slow FUSE",
    "slowcache": "slow FUSE, page cache",
}
CONDITIONS = ("all", "busy", "preempted")
COND_TITLE = {"all": "quiet", "busy": "busy", "preempted": "preempted"}
# Switches per request (voluntary and involuntary) from which a download
# round ran in turns with its peer, the two sharing one CPU: 0.3 to 0.6 so,
# against 0.003 at most running side by side.
TURNS = 0.05
RSS_LIMIT_KIB = 3 * 1024
ARM_LIMIT = 700 * 1024


def shown_unit(unit):
    return "µs" if unit == "us" else unit


class Results:
    def __init__(self, path):
        self.med = {}      # (pass, part, workload, k, figure, subject) -> median
        self.samples = {}  # the same key -> every run's value
        self.meta = {}     # (workload, figure) -> (unit, better)
        self.rows = {}     # part -> [(workload, k, figure)] in first-seen order
        self.failed = []   # (pass, part, workload, k, subject, message)
        with open(path) as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                c = line.rstrip("\n").split("\t")
                p, part, w, k = c[0], c[1], c[2], int(c[3])
                if c[8] == "FAILED":
                    self.failed.append((p, part, w, k, c[7], c[9] if len(c) > 9 else ""))
                    continue
                fig, subject = c[4], c[7]
                key = (p, part, w, k, fig, subject)
                self.med[key] = float(c[8])
                self.samples[key] = [float(x) for x in c[9].split(",") if x not in ("", "-")]
                self.meta[w, fig] = (c[5], c[6])
                row = (w, k, fig)
                rows = self.rows.setdefault(part, [])
                if row not in rows:
                    rows.append(row)

    def get(self, p, part, w, k, fig, subject):
        return self.med.get((p, part, w, k, fig, subject))

    def ratio(self, p, part, w, k, fig, against=B):
        a, b = self.get(p, part, w, k, fig, A), self.get(p, part, w, k, fig, against)
        return a / b if a is not None and b else None

    def spread(self, p, part, w, k, fig, subject=A):
        """(max - min) / median of the rounds, or None."""
        v, m = self.samples.get((p, part, w, k, fig, subject)), self.get(p, part, w, k, fig, subject)
        return (max(v) - min(v)) / m if v and m else None

    def turns(self, p, part, w, k, subject=A):
        """(rounds in turns, rounds) by the switches per request, or None."""
        v = self.samples.get((p, part, w, k, "vcsw_per_req", subject))
        i = self.samples.get((p, part, w, k, "ivcsw_per_req", subject))
        if not v or not i or len(v) != len(i):
            return None
        return sum(a + b >= TURNS for a, b in zip(v, i)), len(v)

    def busy(self, p, part, w, k, subject=A):
        """The share of each round's time the server and the client spent on
        a CPU, from their CPU times: ([server...], [client...]), or None."""
        get = lambda fig: self.samples.get((p, part, w, k, fig, subject))
        t, per_gib, cpu, client = get("throughput"), get("cpu_per_gib"), get("server_cpu"), get("client_cpu")
        if not (t and per_gib and cpu and client) or len({len(t), len(per_gib), len(cpu), len(client)}) != 1:
            return None
        server = [g * r / 1024 for g, r in zip(per_gib, t)]
        # The run's seconds: its MiB (the server's CPU over its CPU per GiB)
        # over the throughput.
        peer = [c / (s * 1024 / g / r) if s and g and r else 0.0
                for c, s, g, r in zip(client, cpu, per_gib, t)]
        return server, peer

    def has(self, subject, part=None):
        return any(s == subject and (part is None or pt == part)
                   for (_, pt, _, _, _, s) in self.med)

    def ks(self, part, w):
        return sorted({k for (_, pt, ww, k, _, _) in self.med if pt == part and ww == w})


def num(x):
    if x is None:
        return "–"
    a = abs(x)
    return (f"{x:.0f}" if a >= 1000 else f"{x:.1f}" if a >= 10
            else f"{x:.2f}" if a >= 1 else f"{x:.3g}")


def percent(r):
    return "–" if r is None else f"{r:.0%}"


def times(r):
    return "–" if r is None else f"{r:.2f}"


def verdict(ok):
    return "not measured" if ok is None else "**met**" if ok else "**missed**"


def target_rows(res, args):
    """(text, {pass: (figure cell, met or None)}) for every target."""
    rows = []

    def ratio_target(text, part, w, k, fig, limit, at_most, against=B):
        cells = {}
        for p in PASSES:
            a, b = res.get(p, part, w, k, fig, A), res.get(p, part, w, k, fig, against)
            r = res.ratio(p, part, w, k, fig, against)
            unit = shown_unit(res.meta.get((w, fig), ("", ""))[0])
            if r is None:
                cells[p] = ("–", None)
            else:
                ok = r <= limit if at_most else r >= limit
                cells[p] = (f"{num(a)} vs {num(b)} {unit}: {r:.2f}×", ok)
        rows.append((text, cells))

    ratio_target("serial STAT round trip ≤ 0.85×", "main", "stat", 0, "stat_rtt", 0.85, True)
    ratio_target(f"{args.stats:,} STATs pipelined 64 at a time ≥ 1.5×", "main",
                 "stat-pipelined", 64, "stats_per_s", 1.5, False)
    ratio_target("smallfiles ≥ 1.3×", "main", "smallfiles", 0, "files_per_s", 1.3, False)
    ratio_target("readdir ≥ 1.3×", "main", "readdir", 0, "entries_per_s", 1.3, False)
    for k in res.ks("sweep", "download"):
        if k != 64:
            ratio_target(f"download at {k} outstanding ≥ 1.0× ({args.sweep_size})", "sweep",
                         "download", k, "throughput", 1.0, False)
    ratio_target(f"download at 64 outstanding ≥ 2.0× ({args.size})", "main", "download", 64,
                 "throughput", 2.0, False)
    # Uploads against the one-thread copying responder at every count, in
    # the same rounds; at 64 also against sftp-server.
    for k in res.ks("sweep", "upload"):
        ratio_target(f"upload at {k} outstanding ≥ the copying responder ({args.sweep_size})",
                     "sweep", "upload", k, "throughput", 1.0, False, against=REF)
    ratio_target(f"upload at 64 outstanding ≥ the copying responder ({args.size})", "main",
                 "upload", 64, "throughput", 1.0, False, against=REF)
    ratio_target(f"upload at 64 outstanding ≥ 1.5× ({args.size})", "main", "upload", 64,
                 "throughput", 1.5, False)
    for w, via, limit in (("download", "", 0.5), ("upload", "", 0.6),
                          ("sftp-get", "through sshd, ", 0.5),
                          ("sftp-put", "through sshd, ", 0.85),
                          ("dropbear-put", "through dropbear, ", 0.6)):
        part = "sshd" if via else "main"
        name = w.split("-")[-1]
        ratio_target(f"server CPU per GiB, {via}{name} at 64 outstanding ≤ {limit}×", part, w,
                     64, "cpu_per_gib", limit, True)
    for w, via in (("sftp-put", "sshd"), ("dropbear-put", "dropbear")):
        ratio_target(f"throughput through {via}, put at 64 outstanding ≥ 1.0×", "sshd", w, 64,
                     "throughput", 1.0, False)
    for w, how in (("slow-seq", "sequential"), ("slow-random", "random")):
        ratio_target(f"slow storage, {how} 32 KiB reads at 64 outstanding ≥ 7×", "slow", w, 64,
                     "throughput", 7.0, False)

    cells = {}
    for p in PASSES:
        peaks = [(v, part, w, k) for (pp, part, w, k, fig, s), v in res.med.items()
                 if pp == p and fig == "peak_rss" and s == A]
        if not peaks:
            cells[p] = ("–", None)
            continue
        v, part, w, k = max(peaks)
        where = w + (f" K={k}" if k else "") + (" of the sweep" if part == "sweep" else "")
        cells[p] = (f"largest {num(v)} KiB, in {where}; {len(peaks)} workloads and counts",
                    v <= RSS_LIMIT_KIB)
    rows.append(("peak RSS ≤ 3 MiB in every workload, native static build", cells))
    arm = args.arm_size
    rows.append(("stripped armv7 static binary ≤ 700 KiB",
                 {"all": (f"{arm} bytes ({arm / 1024:.0f} KiB)", arm <= ARM_LIMIT),
                  "pinned": ("the same binary", None)}))
    return rows


def storage_targets(res):
    """(text, storage, {condition: (cell, met or None)}) for the targets that
    hold on every storage and under every load."""
    rows = []

    def target(text, storage, w, k, fig, limit, at_most, against=B):
        cells = {}
        for p in CONDITIONS:
            a, b = res.get(p, storage, w, k, fig, A), res.get(p, storage, w, k, fig, against)
            unit = shown_unit(res.meta.get((w, fig), ("", ""))[0])
            if a is None or not b:
                cells[p] = ("–", None)
            else:
                r = a / b
                cells[p] = (f"{num(a)} vs {num(b)} {unit}: {r:.2f}×",
                            r <= limit if at_most else r >= limit)
        rows.append((text, STORAGES[storage], cells))

    for st in ("tmpfs", "ext4"):
        target("download at 64 outstanding ≥ 0.9× the splicing responder", st, "download", 64,
               "throughput", 0.9, False, against=REF)
        target("server CPU per GiB, download at 64 outstanding ≤ 0.5×", st, "download", 64,
               "cpu_per_gib", 0.5, True)
    for st, w in (("tmpfs", "upload"), ("ext4", "upload"), ("slowfs", "slow-upload")):
        if st == "slowfs":
            target("sequential 32 KiB reads at 64 outstanding ≥ 7×", st, "slow-seq", 64,
                   "throughput", 7.0, False)
            target("random 32 KiB reads at 64 outstanding ≥ 7×", st, "slow-random", 64,
                   "throughput", 7.0, False)
        for k in (64, 1):
            target(f"upload at {k} outstanding ≥ 1.0×", st, w, k, "throughput", 1.0, False)
            target(f"upload at {k} outstanding ≥ 0.9× the copying responder", st, w, k,
                   "throughput", 0.9, False, against=REF)
        target("server CPU per GiB, upload at 64 outstanding ≤ 0.9×", st, w, 64,
               "cpu_per_gib", 0.9, True)
        if st == "slowfs":
            target("server CPU per GiB, upload at 1 outstanding ≤ 1.0×", st, w, 1,
                   "cpu_per_gib", 1.0, True)
    return rows


def limit_targets(res, label):
    """(target, scene, figures, met or None) for the targets of contiguous
    requests merged and downloads at the one-thread floor."""
    rows = []
    unit = lambda w, fig: shown_unit(res.meta.get((w, fig), ("", ""))[0])

    def check(text, scene, p, part, w, k, fig, limit, at_most=False, against=B):
        a, b = res.get(p, part, w, k, fig, A), res.get(p, part, w, k, fig, against)
        if a is None or not b:
            rows.append((text, scene, "–", None))
            return
        r = a / b
        rows.append((text, scene, f"{num(a)} vs {num(b)} {unit(w, fig)}: {r:.2f}×",
                     r <= limit if at_most else r >= limit))

    def spread(text, scene, p, part, w, k):
        v = res.spread(p, part, w, k, "throughput")
        if v is None:
            rows.append((text, scene, "–", None))
            return
        samples = ", ".join(num(x) for x in res.samples[p, part, w, k, "throughput", A])
        # What the rounds differ in: the CPU the same work took, or a round
        # in turns with the client; and how far the references spread in
        # the same rounds.
        notes = []
        cpu = res.spread(p, part, w, k, "cpu_per_gib")
        if cpu is not None:
            notes.append(f"CPU per GiB {cpu:.0%}")
        turns = res.turns(p, part, w, k)
        if turns is not None:
            notes.append(f"in turns {turns[0]} of {turns[1]}")
        busy = res.busy(p, part, w, k)
        if busy is not None:
            span = lambda v: f"{min(v):.2f}" + ("" if f"{min(v):.2f}" == f"{max(v):.2f}" else f"–{max(v):.2f}")
            notes.append(f"busy: stdsftp {span(busy[0])}, client {span(busy[1])}")
        for s in (REF, B):
            r = res.spread(p, part, w, k, "throughput", s)
            if r is not None:
                notes.append(f"{s} {r:.0%}")
        cell = f"{v:.0%} of the median ({samples} MiB/s)"
        if notes:
            cell += "; " + ", ".join(notes)
        rows.append((text, scene, cell, v <= 0.20))

    quiet_busy = (("all", "quiet"), ("busy", f"{label} busy"))
    for st in ("slowfs", "slowcache"):
        for p, scene in quiet_busy:
            where = f"{STORAGES[st]}, {scene}"
            check("upload at 64 outstanding ≥ 8× sftp-server", where, p, st, "slow-upload", 64,
                  "throughput", 8.0)
            check("upload at 64 outstanding ≥ 0.6× one writer of 1 MiB calls", where, p, st,
                  "slow-upload", 64, "throughput", 0.6, against=WRITER)
            check("upload at 1 outstanding ≥ 1.0× sftp-server", where, p, st, "slow-upload", 1,
                  "throughput", 1.0)
    # Downloads from slow FUSE: against the earlier build where one ran
    # beside, else against the figure measured before.
    before = res.has(BEFORE)
    for p, part, scene in (("all", "slow", "slow FUSE, every CPU (slow reads)"),
                           ("pinned", "slow", f"slow FUSE, {label} (slow reads)"),
                           ("all", "slowfs", "slow FUSE, quiet"), ("busy", "slowfs", f"slow FUSE, {label} busy"),
                           ("all", "slowcache", "slow FUSE, page cache, quiet"),
                           ("busy", "slowcache", f"slow FUSE, page cache, {label} busy")):
        if before:
            check("sequential download at 64 outstanding ≥ 3× the earlier build", scene, p, part,
                  "slow-seq", 64, "throughput", 3.0, against=BEFORE)
        elif part in ("slow", "slowfs"):
            a = res.get(p, part, "slow-seq", 64, "throughput", A)
            text = f"sequential download at 64 outstanding ≥ 3× {SLOW_DOWNLOAD_BEFORE:.0f} MiB/s (before)"
            if a is None:
                rows.append((text, scene, "–", None))
            else:
                r = a / SLOW_DOWNLOAD_BEFORE
                rows.append((text, scene, f"{num(a)} MiB/s: {r:.2f}×", r >= 3.0))
    for st in ("tmpfs", "ext4"):
        for p, scene in (("all", "quiet"), ("busy", f"{label} busy"), ("preempted", "preempted")):
            where = f"{STORAGES[st]}, {scene}"
            check("upload at 64 outstanding ≥ 1.1× the copying responder", where, p, st, "upload", 64,
                  "throughput", 1.1, against=REF)
            check("server CPU per GiB, upload at 64 outstanding ≤ 0.8×", where, p, st, "upload", 64,
                  "cpu_per_gib", 0.8, at_most=True)
    scenes = (("all", "main", "every CPU, /dev/shm"), ("all", "tmpfs", "every CPU, tmpfs"),
              ("all", "ext4", "every CPU, ext4"), ("pinned", "main", f"{label} quiet, /dev/shm"),
              ("busy", "tmpfs", f"{label} busy, tmpfs"), ("busy", "ext4", f"{label} busy, ext4"),
              ("preempted", "tmpfs", "preempted, tmpfs"), ("preempted", "ext4", "preempted, ext4"))
    for p, part, scene in scenes:
        check("download at 64 outstanding ≥ 0.9× the splicing responder", scene, p, part, "download",
              64, "throughput", 0.9, against=REF)
        check("server CPU per GiB, download at 64 outstanding ≤ 0.4×", scene, p, part, "download", 64,
              "cpu_per_gib", 0.4, at_most=True)
        spread("download at 64 outstanding not bimodal: spread of the rounds ≤ 20%", scene, p, part,
               "download", 64)
    for via in ("sftp", "dropbear"):
        scene = f"through {'sshd' if via == 'sftp' else via}, {label}"
        check("put ≥ 1.05× sftp-server", scene, "pinned", "sshd", f"{via}-put", 64, "throughput", 1.05)
        check("the SSH server's CPU per GiB beside stdsftp, put ≤ 0.95× beside sftp-server", scene,
              "pinned", "sshd", f"{via}-put", 64, "peer_cpu_per_gib", 0.95, at_most=True)
        if before:
            check("get no slower than the earlier build (≥ 1.0×)", scene, "pinned", "sshd",
                  f"{via}-get", 64, "throughput", 1.0, against=BEFORE)
        else:
            rows.append(("get no slower than the earlier build (≥ 1.0×)", scene,
                         "not run: no --before", None))
    return rows


def fuse_table(res, out):
    """The FUSE calls of the slow rows per 32 KiB request and their mean
    size, from stdsftp-slowfs's counts, for every subject."""
    subjects = [s for s in (A, BEFORE, B, REF, WRITER) if res.has(s)]
    head = ["Pass", "Storage", "Workload"]
    for s in subjects:
        head += [f"calls/request: {s}", "KiB/call"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|---|---|" + "---:|" * (len(head) - 3))
    for p in ("all", "pinned", "busy"):
        for part, title in (("slow", "slow FUSE (slow reads)"), ("slowfs", STORAGES["slowfs"]),
                            ("slowcache", STORAGES["slowcache"])):
            for w, k, fig in res.rows.get(part, []):
                if fig not in ("fuse_reads_per_req", "fuse_writes_per_req"):
                    continue
                if res.get(p, part, w, k, fig, A) is None:
                    continue
                size = "fuse_read_kib" if fig == "fuse_reads_per_req" else "fuse_write_kib"
                cells = [COND_TITLE.get(p, p), title, f"{w} (K={k})"]
                for s in subjects:
                    cells += [num(res.get(p, part, w, k, fig, s)), num(res.get(p, part, w, k, size, s))]
                out.append("| " + " | ".join(cells) + " |")
    out.append("")


def storage_table(res, p, out):
    """The transfers of one load, every storage: throughput, CPU and
    switches side by side."""
    extra = [s for s in (BEFORE, WRITER) if res.has(s)]
    head = ["Storage", "Workload", f"MiB/s: {A}", B, REF, "A/B", "A/responder"]
    for s in extra:
        head += [s, f"A/{s}"]
    head += [f"s/GiB: {A}", B, "A/B", f"switches/request: {A}", B, "spread of the rounds: A"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|---|" + "---:|" * (len(head) - 2))
    for st, title in STORAGES.items():
        for w, k, fig in res.rows.get(st, []):
            if fig != "throughput" or res.get(p, st, w, k, fig, A) is None:
                continue

            def sw(s):
                v, i = res.get(p, st, w, k, "vcsw_per_req", s), res.get(p, st, w, k, "ivcsw_per_req", s)
                return None if v is None or i is None else v + i
            out.append("| " + " | ".join([
                title, f"{w} (K={k})",
                num(res.get(p, st, w, k, "throughput", A)),
                num(res.get(p, st, w, k, "throughput", B)),
                num(res.get(p, st, w, k, "throughput", REF)),
                times(res.ratio(p, st, w, k, "throughput")),
                times(res.ratio(p, st, w, k, "throughput", REF))]
                + [c for s in extra for c in (num(res.get(p, st, w, k, "throughput", s)),
                                              times(res.ratio(p, st, w, k, "throughput", s)))]
                + [num(res.get(p, st, w, k, "cpu_per_gib", A)),
                   num(res.get(p, st, w, k, "cpu_per_gib", B)),
                   times(res.ratio(p, st, w, k, "cpu_per_gib")),
                   num(sw(A)), num(sw(B)), percent(res.spread(p, st, w, k, "throughput"))]) + " |")
    out.append("")


COUNTS = (("futex_per_req", "futex calls (perf)"), ("futex_strace_per_req", "futex calls (strace)"),
          ("csw_per_req", "context switches"), ("migrations_per_req", "CPU migrations"),
          ("reply_writes_per_req", "reply writes (strace)"))


def num_rounds(res):
    n = max((len(v) for v in res.samples.values()), default=0)
    return f"median of {n} runs"


def counts_table(res, p, out):
    head = ["Storage", "Workload"]
    for _, title in COUNTS:
        head += [f"{title}: {A}", B]
    head += [f"voluntary switches (wait4, {num_rounds(res)}): {A}", B]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|---|" + "---:|" * (len(head) - 2))
    for st, title in STORAGES.items():
        seen = []
        for w, k, fig in res.rows.get(st, []):
            if fig in dict(COUNTS) and (w, k) not in seen and any(
                    res.get(p, st, w, k, f, A) is not None for f, _ in COUNTS):
                seen.append((w, k))
        for w, k in seen:
            cells = [title, f"{w} (K={k})"]
            for f, _ in COUNTS:
                cells += [num(res.get(p, st, w, k, f, A)), num(res.get(p, st, w, k, f, B))]
            cells += [num(res.get(p, st, w, k, "vcsw_per_req", A)),
                      num(res.get(p, st, w, k, "vcsw_per_req", B))]
            out.append("| " + " | ".join(cells) + " |")
    out.append("")


def ssh_table(res, passes, out):
    """Through an SSH server or sftp -D: the server's CPU, its peer's (the
    SSH server's session process or the client) and their total."""
    before = res.has(BEFORE, "sshd")
    head = ["Pass", "Workload", f"MiB/s: {A}", B, "A/B"] + ([BEFORE, "A/before"] if before else []) + [
            f"server s/GiB: {A}", B, f"peer s/GiB: {A}", B, "peer A/B", f"total s/GiB: {A}", B,
            "total A/B"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|---|" + "---:|" * (len(head) - 2))
    for p, plabel in passes:
        for w, k, fig in res.rows.get("sshd", []):
            if fig != "throughput" or res.get(p, "sshd", w, k, fig, A) is None:
                continue
            g = lambda f, s: res.get(p, "sshd", w, k, f, s)
            out.append("| " + " | ".join([
                plabel, w, num(g("throughput", A)), num(g("throughput", B)),
                times(res.ratio(p, "sshd", w, k, "throughput"))]
                + ([num(g("throughput", BEFORE)), times(res.ratio(p, "sshd", w, k, "throughput", BEFORE))]
                   if before else [])
                + [num(g("cpu_per_gib", A)), num(g("cpu_per_gib", B)),
                num(g("peer_cpu_per_gib", A)), num(g("peer_cpu_per_gib", B)),
                times(res.ratio(p, "sshd", w, k, "peer_cpu_per_gib")),
                num(g("total_cpu_per_gib", A)), num(g("total_cpu_per_gib", B)),
                times(res.ratio(p, "sshd", w, k, "total_cpu_per_gib"))]) + " |")
    out.append("")


def figure_table(res, part, label, out, passes=None):
    passes = passes or [("all", ""), ("pinned", label)]
    has_pipe = any(s == PIPE for (_, pt, _, _, _, s) in res.med if pt == part)
    has_ref = any(s == REF for (_, pt, _, _, _, s) in res.med if pt == part)
    has_before = res.has(BEFORE, part)
    has_writer = res.has(WRITER, part)
    cols = ([A, B, "A/B"] + ([BEFORE, "A/before"] if has_before else []) + ([PIPE] if has_pipe else [])
            + ([REF, "A/responder"] if has_ref else []) + ([WRITER, "A/writer"] if has_writer else []))
    head = ["Workload", "Figure", "Unit"]
    for _, plabel in passes:
        head += [f"{plabel}: {c}" if plabel else c for c in cols]
    out.append("| " + " | ".join(head) + " |")
    out.append("|" + "---|" * 3 + "---:|" * (len(passes) * len(cols)))
    for w, k, fig in res.rows.get(part, []):
        unit, better = res.meta[w, fig]
        name = w + (f" (K={k})" if k else "")
        cells = [name, fig + (" (info)" if better == "info" else ""), shown_unit(unit)]
        for p, _ in passes:
            cells += [num(res.get(p, part, w, k, fig, A)), num(res.get(p, part, w, k, fig, B)),
                      times(res.ratio(p, part, w, k, fig))]
            if has_before:
                cells += [num(res.get(p, part, w, k, fig, BEFORE)),
                          times(res.ratio(p, part, w, k, fig, BEFORE))]
            if has_pipe:
                cells.append(num(res.get(p, part, w, k, fig, PIPE)) if fig == "throughput" else "")
            if has_ref:
                cells += [num(res.get(p, part, w, k, fig, REF)),
                          times(res.ratio(p, part, w, k, fig, REF))]
            if has_writer:
                cells += [num(res.get(p, part, w, k, fig, WRITER)),
                          times(res.ratio(p, part, w, k, fig, WRITER))]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")


def sweep_summary(res, label, out):
    out.append(f"| K | download MiB/s: {A} | {B} | A/B | s/GiB A/B | {label}: MiB/s A/B"
               f" | s/GiB A/B | upload MiB/s: {A} | {B} | A/B | s/GiB A/B"
               f" | {label}: MiB/s A/B | s/GiB A/B | upload MiB/s: {REF} | A/{REF}"
               f" | {label}: A/{REF} |")
    out.append("|" + "---:|" * 16)
    ks = sorted(set(res.ks("sweep", "download")) | set(res.ks("sweep", "upload")))
    for k in ks:
        cells = [str(k)]
        for w in ("download", "upload"):
            cells += [num(res.get("all", "sweep", w, k, "throughput", A)),
                      num(res.get("all", "sweep", w, k, "throughput", B)),
                      times(res.ratio("all", "sweep", w, k, "throughput")),
                      times(res.ratio("all", "sweep", w, k, "cpu_per_gib")),
                      times(res.ratio("pinned", "sweep", w, k, "throughput")),
                      times(res.ratio("pinned", "sweep", w, k, "cpu_per_gib"))]
        cells += [num(res.get("all", "sweep", "upload", k, "throughput", REF)),
                  times(res.ratio("all", "sweep", "upload", k, "throughput", REF)),
                  times(res.ratio("pinned", "sweep", "upload", k, "throughput", REF))]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")


def plot(res, args, label):
    ks = sorted(set(res.ks("sweep", "download")) | set(res.ks("sweep", "upload")))
    if not ks:
        return
    dat = os.path.join(args.work, "sweep.dat")
    with open(dat, "w") as f:
        for k in ks:
            v = []
            for w in ("download", "upload"):
                for p, s in (("all", A), ("all", B), ("pinned", A), ("pinned", B), ("all", REF)):
                    x = res.get(p, "sweep", w, k, "throughput", s)
                    v.append("NaN" if x is None else f"{x:.6g}")
            f.write(f"{k} " + " ".join(v) + "\n")

    def ceiling(w):
        # The ceiling does not depend on K: one line at the median of all its runs.
        all_runs = [x for (p, part, ww, _, fig, s), v in res.samples.items()
                    if p == "all" and part == "sweep" and ww == w and fig == "throughput" and s == PIPE
                    for x in v]
        return f"{statistics.median(all_runs):.6g}" if all_runs else "NaN"

    pinned = any(p == "pinned" and part == "sweep" for (p, part, *_rest) in res.med)
    xtics = ", ".join(str(k) for k in ks)
    panels = []
    for i, (w, title) in enumerate((("download", "download (READ)"), ("upload", "upload (WRITE)"))):
        c = 2 + 5 * i
        lines = [f'"{dat}" using 1:{c} with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "stdsftp"',
                 f'"" using 1:{c + 1} with linespoints lw 2 pt 5 lc rgb "#d62728" title "OpenSSH sftp-server"']
        if pinned:
            lines += [f'"" using 1:{c + 2} with linespoints lw 2 pt 6 dt 3 lc rgb "#1f77b4" title "stdsftp, {label}"',
                      f'"" using 1:{c + 3} with linespoints lw 2 pt 4 dt 3 lc rgb "#d62728" title "sftp-server, {label}"']
        if w == "upload":
            lines.append(f'"" using 1:{c + 4} with linespoints lw 2 pt 9 dt 4 lc rgb "#2ca02c" title "one-thread copying responder"')
        lines.append(f'{ceiling(w)} with lines dt 2 lw 2 lc rgb "gray40" title "bare pipe (ceiling, every CPU, median of all K)"')
        panels.append(f'set title "{title}"\nplot ' + ", \\\n     ".join(lines))
    script = f"""set terminal pngcairo size 1200,520 font "sans,10"
set output "{args.png}"
set multiplot layout 1,2 title "Throughput against outstanding 32 KiB requests: {args.sweep_size} file, median of {args.rounds} runs, {os.cpu_count()} cores"
set logscale x 2
set xrange [0.8:{max(ks) * 1.25}]
set xtics ({xtics})
set xlabel "outstanding requests"
set ylabel "MiB/s"
set yrange [0:*]
set grid
set key below horizontal maxcols 3
{panels[0]}
{panels[1]}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def facts():
    def run(*argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True)
            return (p.stdout or p.stderr).strip()
        except OSError:
            return ""
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return {
        "cpu": cpu,
        "kernel": platform.release(),
        "baseline": run("dpkg-query", "-W", "-f", "${Version}", "openssh-sftp-server") or "unknown",
        "ssh": run("ssh", "-V"),
        "dropbear": run("dpkg-query", "-W", "-f", "${Version}", "dropbear-bin") or "",
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tsv", required=True)
    ap.add_argument("--md", required=True)
    ap.add_argument("--png", required=True)
    ap.add_argument("--work", required=True, help="a directory for the plot's data")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--started", default="")
    ap.add_argument("--elapsed", type=int, default=0, help="seconds, every pass")
    ap.add_argument("--took", nargs="*", default=[], metavar="PASS=SECONDS")
    ap.add_argument("--preempt-cpus", default="0-3")
    ap.add_argument("--ext4-note", default="")
    ap.add_argument("--preempt-note", default="")
    ap.add_argument("--store-size", default="")
    ap.add_argument("--count-size", default="")
    ap.add_argument("--load", nargs=2, default=["?", "?"], metavar=("START", "END"))
    ap.add_argument("--rev", default="unknown")
    ap.add_argument("--pinned-cpus", default="0,1")
    ap.add_argument("--rounds", type=int, required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--sweep-size", required=True)
    ap.add_argument("--slow-size", required=True)
    ap.add_argument("--slow-upload-size", default="")
    ap.add_argument("--only", default="", help="the rows the run was restricted to")
    ap.add_argument("--before-note", default="", help="the earlier build run beside, if any")
    ap.add_argument("--sshd-size", required=True)
    ap.add_argument("--stats", type=int, required=True)
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--entries", type=int, required=True)
    ap.add_argument("--arm-size", type=int, required=True)
    args = ap.parse_args()
    ncpu = len(args.pinned_cpus.replace("-", ",").split(","))
    label = f"{ncpu} CPUs" if "-" not in args.pinned_cpus else "pinned"
    res = Results(args.tsv)
    fx = facts()
    out = []
    o = out.append

    def mins(s):
        return f"{s // 60} min {s % 60} s"

    took = dict(t.split("=", 1) for t in args.took)
    ran = [f"{mins(int(took[p]))} {what}" for p, what in
           (("all", "quiet on every CPU"), ("pinned", "pinned"), ("busy", "busy"),
            ("preempted", "preempted")) if int(took.get(p, 0))]
    o("# Benchmark results")
    o("")
    o(f"Written by `scripts/bench{' --quick' if args.quick else ''}`, started {args.started}; the suite ran for "
      f"{mins(args.elapsed)} ({', '.join(ran)}).")
    o("")
    if args.only:
        o(f"**A subset of the suite** (`--only {args.only}`): only those rows ran; every other target reads"
          " \"not measured\".")
        o("")
    o(f"- Machine: {os.cpu_count()} cores ({fx['cpu']}), Linux {fx['kernel']}; load average {args.load[0]} at the"
      f" start, {args.load[1]} at the end (other work shares the machine: read the ratios rather than the"
      " absolute figures).")
    o(f"- A: stdsftp {args.rev}, release flags (-O2), native, statically linked like the shipped binary, so its"
      f" RSS holds no shared library pages. B (baseline): OpenSSH sftp-server {fx['baseline']} (Debian package"
      " openssh-sftp-server, dynamically linked)."
      + (f" Before: {args.before_note}, in the same rounds right after A (stdsftp-before; not in the"
         " counts)." if args.before_note else ""))
    o("- Passes: **quiet**, on every CPU; **pinned**, the pipes, sweep, slow reads and SSH rows again with"
      f" `taskset -c {args.pinned_cpus}` ({label}), where this tool, the servers, the FUSE file system, sshd and"
      " the sftp client all share those CPUs, as on a small device; **busy**, the transfers on every storage on"
      f" those {label} with a busy loop pinned to each CPU beside them (stdsftp-busy), standing in for the SSH"
      f" server's encryption; **preempted**, the transfers on tmpfs and ext4 on `taskset -c {args.preempt_cpus}`,"
      " with bursts of a SCHED_FIFO busy loop over each transfer's first second: 5 ms on the next of those CPUs"
      " every 12.5 ms, so each CPU loses 5 ms in every 50 ms (stdsftp-busy --fifo, started with the transfer's"
      " first request by stdsftp-bench --disturb; the pipe ceiling runs without them)."
      + (f" The preempted pass was {args.preempt_note}." if args.preempt_note else ""))
    o(f"- Every server run starts a fresh server; runs alternate A, {'the earlier build, ' if args.before_note else ''}"
      f"B, the responder, for slow uploads the writer, and, for transfers on pipes, the bare pipe. Figures are medians of {args.rounds} runs each; ratios are of medians, A/B = stdsftp /"
      " sftp-server.")
    o(f"- Directly on pipes (the server on two pipes, in a scratch directory on /dev/shm): download and upload"
      f" of a {args.size} file in 32 KiB requests, 64 outstanding, every byte checked; the same at 1 to 64"
      f" outstanding with a {args.sweep_size} file. Pipe ceiling: the same bytes through a bare pipe."
      " Transfer reference (responder): stdsftp-responder, one thread that answers each READ with its DATA"
      " header and the bytes spliced from the file into its output pipe, and each WRITE with pwrite and"
      " SSH_FX_OK, in the same rounds."
      f" stat: {args.stats:,} serial SSH_FXP_STAT round trips; stat-pipelined: {args.stats:,} STATs with 64"
      f" outstanding; smallfiles: OPEN, WRITE 4 KiB, CLOSE for each of {args.files:,} files, serially;"
      f" readdir: OPENDIR, READDIR to the end, CLOSE on a directory of {args.entries:,} entries.")
    o(f"- Storage: the transfers of a {args.store_size} file (download at 64 outstanding, upload at 1 and 64;"
      f" in the preempted pass the download is of {args.size}, to outlast the bursts)"
      " with the scratch directory on tmpfs (/dev/shm) and on ext4"
      + (f" ({args.ext4_note})" if args.ext4_note else " (none to be had: not measured)") + ", and on slow"
      f" storage: stdsftp-slowfs, a FUSE file system (libfuse3, many threads) serving a"
      f" {args.slow_size} file of the test pattern and sleeping 2 ms in every read and every write call it"
      " serves, whose writes of one file the kernel serializes, as on a router's FUSE disk, in two modes:"
      " **slow FUSE** with direct_io (every read and write of a server is a call, cut at 1 MiB) and **slow"
      " FUSE, page cache**, mounted as with default options (the kernel's readahead makes the reads, each"
      " write(2) is passed as one call; every open drops the cached pages). The file is read whole in 32 KiB"
      " requests, 64 outstanding, in file order (slow-seq) and in a fixed shuffled order of its chunks"
      f" (slow-random), and a file of {args.slow_upload_size or args.slow_size} written beside it at 1 and 64"
      " outstanding (slow-upload), every byte checked; in the same rounds one writer (the benchmark tool"
      " itself) writes the same file in 1 MiB pwrite calls from a page-aligned buffer: what the storage"
      " gives one writer of large calls. slowfs counts the read and write calls it serves; the tool reads"
      " the counts before and after each run, for the FUSE calls per 32 KiB request and their mean size.")
    o(f"- Through a real SSH server: OpenSSH's `sftp` ({fx['ssh']}) getting and putting a {args.sshd_size}"
      " file of random bytes on 127.0.0.1, `sftp -R 64`, default cipher, every byte checked; time from starting"
      " `sftp` to its exit. Through OpenSSH's `sshd` (sftp-get, sftp-put: the server's input and output are a"
      f" socketpair), through dropbear {fx['dropbear']} (dropbear-get, dropbear-put: pipes) and with `sftp -D`"
      " (direct-get, direct-put: a socketpair to the client itself, quiet pass only). The server runs under"
      " stdsftp-measure, so its CPU time and peak RSS are the server process's own; the peer's CPU is that of"
      " the process at the other end, read from /proc while the server ran: the SSH server's session process"
      " (which encrypts) or, with `sftp -D`, the client.")
    o("- Server CPU is user + system time from wait4 (per GiB moved, for transfers). Peak RSS is the server's"
      " VmHWM, read while it runs (wait4's ru_maxrss would also count the pages of the forked parent)."
      " Switches per request: the server's voluntary and involuntary context switches from wait4, over all its"
      " threads, per 32 KiB moved.")
    o(f"- Counts per request ({args.count_size} transfers, {STORAGES['slowfs']} at {args.slow_size}, one run"
      " each, quiet and busy): futex calls from `strace -f` and from perf's syscalls:sys_enter_futex"
      " tracepoint, context switches and CPU migrations from `perf stat`, reply writes (write, writev,"
      " sendmsg on the server's standard output: what an SSH server reads and packs one by one) from"
      " strace; beside them the voluntary switches per request of the timed runs (wait4). strace slows"
      " every call it traces, which can itself make a read look slow: its columns show the server under"
      " that load, perf's the server undisturbed.")
    o("")

    o("## Targets")
    o("")
    o("Each target is a ratio stdsftp / sftp-server unless it names a size.")
    o("")
    o(f"| Target | Every CPU | Verdict | {label} | Verdict |")
    o("|---|---|---|---|---|")
    for text, cells in target_rows(res, args):
        a, b = cells["all"], cells["pinned"]
        o(f"| {text} | {a[0]} | {verdict(a[1])} | {b[0]} | {verdict(b[1]) if b[0] != 'the same binary' else ''} |")
    o("")
    o("On every storage and under every load (the preempted pass on tmpfs and ext4 only):")
    o("")
    o("| Target | Storage | Quiet | Verdict | Busy | Verdict | Preempted | Verdict |")
    o("|---|---|---|---|---|---|---|---|")
    for text, st, cells in storage_targets(res):
        row = [text, st]
        for p in CONDITIONS:
            row += [cells[p][0], verdict(cells[p][1])]
        o("| " + " | ".join(row) + " |")
    o("")
    o("At the storage's limit: contiguous requests carried out as one call where the storage pays per call,"
      " downloads at the one-thread floor on any number of CPUs, replies that leave together. Ratios are"
      " stdsftp / sftp-server unless they name another subject.")
    o("")
    o("| Target | Where | Figures | Verdict |")
    o("|---|---|---|---|")
    for text, scene, cell, ok in limit_targets(res, label):
        o(f"| {text} | {scene} | {cell} | {verdict(ok)} |")
    o("")
    o("Beside each spread of the rounds: the spread of stdsftp's CPU per GiB in the same rounds (as large as"
      f" the throughput's when every round ran flat out), its rounds in turns with the client ({TURNS} switches"
      " per request or more: the two shared one CPU), the least and most of each round's time that stdsftp and"
      " the client spent on a CPU (their CPU times over the run's), and the spreads of the responder and"
      " sftp-server in the same rounds.")
    if args.quick:
        o("")
        o("A `--quick` run: fewer rounds and smaller sizes than the targets name, so the verdicts only show that"
          " the suite works.")
    o("")

    o("## Storage and load")
    o("")
    o("The transfers on each storage, quiet, busy and preempted: throughput, the server's CPU per GiB, and its"
      " context switches per 32 KiB request (voluntary and involuntary, every thread).")
    o("")
    for p in CONDITIONS:
        if not any(k[0] == p and k[1] in STORAGES for k in res.med):
            continue
        o(f"### {COND_TITLE[p].capitalize()}")
        o("")
        storage_table(res, p, out)
    o("The spread of the rounds is (largest − smallest) / median of stdsftp's throughput: a row whose rounds"
      " fall into two groups shows a spread far above the noise.")
    o("")
    o("### Downloads on every CPU and on two")
    o("")
    o("Downloads through pipes used to read far apart between the every-CPU pass and the pinned ones, and their"
      " rounds fell into two groups. Where the server slept says why: with the output at the system's default of"
      " 16 pages, a 32 KiB DATA reply takes 9 of them (its header and 8 pages of spliced data), so fewer than two"
      " fit. Of the server's sleeps in a 256 MiB download at 64 outstanding on every CPU (perf's sched_switch with"
      " kernel stacks), 94% were the splice of a reply's data waiting for room in a full output, 6% the header's"
      " write waiting likewise, 5 of 3,067 the input and none a futex: on tmpfs and ext4 the reading task splices every"
      " READ itself and no worker is woken. The server went to sleep about every second reply (0.26 to 0.47"
      " voluntary switches per request quiet, pinned and preempted; beside busy loops, which keep the CPUs"
      " shared, 0.006 to 0.015) and each time waited for the peer's read to wake it."
      " The rounds' two groups are two ways of running, told apart by the switches: in the fast rounds the"
      " client kept up and the server hardly slept (0.03 to 0.09 per request, 4 to 6 GiB/s), in the slow ones"
      " the two took turns, each sleeping until the other woke it (0.26 to 0.46, 1.3 to 2.2 GiB/s), and a run"
      " that falls into turns stays in them. Migrations play no part: perf stat counts none for the server in"
      " either pass. Pinned to two CPUs, server and"
      " client wake each other on a CPU that is seldom idle for long; on every CPU of this KVM guest the"
      " scheduler places them on any of 15 mostly idle vCPUs, where a wake-up most likely reaches a halted vCPU"
      " (the guest idles with haltpoll), and where"
      " the two happen to land sets the whole run: one round of the same build read 7,207 MiB/s beside four of"
      " 1,068 to 1,457. The splicing responder sleeps the same way (0.23 to 0.45 switches per request) and"
      " spreads as far. Growing the output pipe to 256 KiB, as the input already was, lets the server write"
      " about seven replies ahead: it now sleeps once in over 400 requests (0.0005 to 0.0024 switches per"
      " request), and where the peer runs no longer decides how fast it goes. The responder keeps the default"
      " pipe, as a server that does not grow it would; given the same 256 KiB it reached 0.75 to 0.82 of"
      " stdsftp's download in the same rounds. The first read of a freshly written file was slower too, and fell"
      " on round 1 of whichever server ran first; the download file is now read once before the rounds.")
    o("")
    o("What the spread that is left is made of (measured on 2 CPUs, and on seven standing for every CPU, beside"
      " two other loads on the machine). There are two kinds of slow round, and the target's row tells them"
      " apart. In the first, stdsftp and the client both ran flat out as in every other round (each on a CPU"
      " for 0.8 to 1.08 of the run, the server at 0.0003 to 0.001 voluntary switches per request, the client"
      " sleeping about once in 50 requests, no migrations, no steal), and the same work simply took more CPU"
      " on both sides: through pipes the server's 0.115 to 0.156 s/GiB beside the client's 0.112 to 0.147"
      " (30% spread), on ext4 0.094 to 0.141 (36%), once 0.216 with the client waiting. The two are held"
      " together by the output pipe's lock: 27 to 29% of the server's CPU samples (perf, 2 CPUs) are its"
      " header's write spinning on it while the client's read holds it to copy replies out, whether the"
      " client reads 32 KiB at a time, as OpenSSH's sshd reads a subsystem's output, or 4 MiB; so the"
      " server's CPU per GiB follows the client's copy. This guest has no hardware counters to say what made"
      " the host's CPUs slower in those rounds; the responder (46 to 172%) and sftp-server (22 to 66%) spread"
      " as far or further in the same rounds. In the second, the server and the client share one CPU and take"
      " turns: pinned so, a download reads 4.5 GiB/s, the inverse of the two's CPU per GiB added up, at 0.13"
      " voluntary and 0.18 involuntary switches per request (apart, 9.3 GiB/s in the same minutes); a round"
      " of 3,901 MiB/s on 2 CPUs quiet had 0.14 and 0.025, the server on a CPU for 0.49 of the run, and so"
      " had the rounds of 4.4 GiB/s before. Quiet, the scheduler ends it within the round (started on one CPU"
      " and let go after 0.15 s, a 2 GiB round finished at the speed apart), so it lasts only while something"
      " else holds the other CPU. Beside busy loops it holds: every pipe wake-up is a sync one, and with no"
      " idle CPU the kernel tends to put the woken peer on the waker's CPU. Started together and let go, four"
      " rounds of 1 GiB stayed in turns (0.10 voluntary and 0.45 to 0.56 involuntary switches per request,"
      " 2.0 GiB/s against 2.3 apart), and one ext4 round in nine beside busy loops fell into it by itself"
      " (2,388 MiB/s against 3,436 to 3,974). Nothing the server does with its output changes where the kernel"
      " puts the peer: a 1 MiB output cut the voluntary switches in turns to 0.027 per request, but the turns"
      " stayed and so did the gap (pinned to one CPU or to one each beside busy loops, 1.9 to 2.0 against 2.5"
      " to 2.8 GiB/s on tmpfs, 2.4 to 2.6 against 3.0 to 3.5 on ext4, as with 256 KiB), so the output stays"
      " at 256 KiB.")
    o("")
    if any(k[4] in ("fuse_reads_per_req", "fuse_writes_per_req") for k in res.med):
        o("### FUSE calls per request")
        o("")
        o("The read or write calls slowfs served per 32 KiB request moved, and their mean size, medians of the"
          " runs: on storage that pays per call, the calls set the speed.")
        o("")
        fuse_table(res, out)
    for p in ("all", "busy"):
        if not any(k[0] == p and k[4] in dict(COUNTS) for k in res.med):
            continue
        o(f"### Counts per request, {COND_TITLE[p]}")
        o("")
        counts_table(res, p, out)
    if "sshd" in res.rows:
        o("## Through SSH: the server, its peer and their total")
        o("")
        o("CPU per GiB of the server, of its peer (the SSH server's session process; with `sftp -D` the client)"
          " and of both: on a device the SSH server's CPU is what limits a transfer.")
        o("")
        ssh_table(res, [("all", "quiet"), ("pinned", label)], out)

    if res.failed:
        o("## Failures")
        o("")
        for p, part, w, k, s, msg in res.failed:
            o(f"- {p}: {PARTS.get(part, part)}, {w}{f' K={k}' if k else ''}, {s}: {msg}")
        o("")

    o("## Every figure")
    o("")
    o("Throughput, STAT/s, files/s and entries/s: higher is better; times, CPU and RSS: lower is better. Rows"
      " marked (info) help read the others; client CPU is the load generator's own, to show that it is not the"
      " bottleneck.")
    o("")
    for part, title in PARTS.items():
        if part not in res.rows:
            continue
        o(f"### {title}")
        o("")
        if part == "sweep":
            o(f"A {args.sweep_size} file; MiB/s and the ratios of throughput and of server CPU per GiB.")
            o("")
            o(f"![throughput against outstanding requests]({os.path.basename(args.png)})")
            o("")
            sweep_summary(res, label, out)
            o("Every figure of the sweep:")
            o("")
        figure_table(res, part, label, out)
    for st, title in STORAGES.items():
        if st not in res.rows:
            continue
        o(f"### Storage: {title}")
        o("")
        figure_table(res, st, label, out, [(p, COND_TITLE[p] if p != "all" else "") for p in CONDITIONS])
    o("Raw medians and every sample: [results.tsv](results.tsv). One workload at a time:"
      " `stdsftp-bench --baseline /usr/lib/openssh/sftp-server WORKLOAD` (`stdsftp-bench --help` lists the"
      " options); slow storage: `stdsftp-slowfs --help`; through sshd: `bench/sshd_transfer.py --help`.")
    with open(args.md, "w") as f:
        f.write("\n".join(out) + "\n")
    plot(res, args, label)


if __name__ == "__main__":
    main()
