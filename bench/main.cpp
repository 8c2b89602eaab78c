// SPDX-License-Identifier: MIT
// stdsftp-bench: drives SFTP servers on pipes with raw protocol requests and
// compares them, runs alternating A B A B so that a noisy machine hurts both
// alike. Prints medians and ratios; --tsv appends them for scripts/bench.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "workloads.h"

#ifndef STDSFTP_BENCH_DEFAULT_SERVER
// A build can define this to point at its own server; the guard leaves such a value in force, and
// the bare name stands in when there is none.
#define STDSFTP_BENCH_DEFAULT_SERVER "stdsftp"
#endif
#ifndef STDSFTP_BENCH_DEFAULT_RESPONDER
#define STDSFTP_BENCH_DEFAULT_RESPONDER "stdsftp-responder"
#endif

namespace stdsftp::bench {
namespace {

// Help prints this on stdout, a usage error on stderr. The defaults it quotes are written out by
// hand, so a change to one in Options or in Parse has to be repeated here.
constexpr char kUsage[] = R"(usage: stdsftp-bench [options] [workload...]

Workloads (default: all):
  download        read a file in 32 KiB requests, K outstanding, checking the data
  upload          write a file likewise, then check it on disk
  stat            serial STAT round trips
  stat-pipelined  the same STATs, K outstanding
  smallfiles      OPEN, WRITE 4 KiB, CLOSE per file, serially
  readdir         OPENDIR, READDIR to the end, CLOSE, on one large directory
  pipe-down       the download's bytes through a bare pipe (the ceiling)
  pipe-up         the upload's bytes through a bare pipe (the ceiling)
  slow-seq        read the --slow-file whole in 32 KiB requests, K outstanding
  slow-random     the same in a fixed shuffled order of its 32 KiB chunks
  slow-upload     write a file of its size (or --slow-upload-size) beside
                  it, K outstanding, then check it there (the storage must
                  take writes); in the same rounds one writer (this tool)
                  writes the same file in 1 MiB pwrite calls
  all             every one of the above (the slow ones with --slow-file only)

Options:
  --server CMD          the server command line (default: this build's stdsftp)
  --name NAME           its label (default: stdsftp)
  --baseline CMD        a second server, run in turn with the first
  --baseline-name NAME  its label (default: baseline)
  --before CMD          an earlier build of the server, run in the same
                        rounds right after the first: before and after
                        figures side by side
  --before-name NAME    its label (default: NAME-before)
  --responder CMD       the transfer reference, run in the same rounds as the
                        download and the uploads: one thread that splices
                        each READ's data into its output and writes each
                        WRITE's with pwrite (default: this build's
                        stdsftp-responder)
  --no-responder        uploads without it
  --rounds N            runs of each workload per server (default: 5)
  --size N[KMG]         download, upload and pipe size (default: 1G)
  --outstanding LIST    requests in flight, e.g. 64 or 1,2,4,8 (default: 64)
  --stats N             STATs per run, serial or pipelined (default: 20000)
  --files N             files per smallfiles run (default: 2000)
  --entries N           entries of the readdir directory (default: 100000)
  --pipe-size N[KMG]    capacity of both pipes (default: the system's)
  --max-write N[KMG]    most bytes the tool writes to the server in one call;
                        at least one whole request (default: 32K + 64, one
                        WRITE request)
  --slow-file PATH      a file on slow storage holding the test pattern (as
                        stdsftp-slowfs serves it), read by the slow workloads;
                        where the storage is stdsftp-slowfs, its calls during
                        each run are counted from the mount's /.counts
  --slow-upload-size N[KMG]
                        bytes of slow-upload (default: the slow file's size)
  --scratch DIR         parent of the scratch directory (default: /dev/shm,
                        else $TMPDIR or /tmp)
  --keep                leave the scratch directory behind
  --no-ceiling          download and upload without the pipe ceiling, which
                        otherwise runs in the same rounds
  --disturb CMD         run CMD (by /bin/sh) beside every transfer, from its
                        first request to its end, when its process group
                        gets SIGTERM: e.g. bursts of a real-time busy loop
  --tsv FILE            append the medians to FILE, one tab-separated line
                        per figure and subject
  --timeout SECONDS     limit of one run (default: 600)

The server runs in the scratch directory with its standard input and output
on pipes; a command with shell syntax runs through /bin/sh. Runs alternate
A [before] B [responder] [writer] [pipe], round after round; ratios are of
medians, A/B, A/before, A/pipe, A/responder and A/writer.
)";

// Both the set of names Parse accepts and the order in which "all" runs them. A name added here
// also needs its branch in RunOnce, which takes whatever it does not recognise for pipe-up.
const std::vector<std::string> kAll = {
    "download", "upload",    "stat",    "stat-pipelined", "smallfiles",
    "readdir",  "pipe-down", "pipe-up", "slow-seq",       "slow-random",
    "slow-upload"};

// rfind with position 0 can match only at the very start, so this is a prefix test that does not
// scan the rest of the name.
bool IsSlow(const std::string& w) { return w.rfind("slow-", 0) == 0; }

// Workloads that run once for every count of outstanding requests.
bool TakesOutstanding(const std::string& w) {
  // A workload that is false here runs as a single job with K = 0, whatever --outstanding says.
  return w == "download" || w == "upload" || w == "stat-pipelined" || IsSlow(w);
}

// What the command line settles. Bench holds a reference to it rather than a copy, so it has to
// outlive the Bench.
struct Options {
  Settings settings;
  std::string server = STDSFTP_BENCH_DEFAULT_SERVER;
  std::string name = "stdsftp";
  // Unset means there is no second server: Job adds no subject for it and Report prints no A/B
  // column. The same goes for `before`.
  std::optional<std::string> baseline;
  std::string baseline_name = "baseline";
  std::optional<std::string> before;
  std::string before_name;  // empty: the server's name + "-before"
  // --no-responder empties it, and Job takes empty as leaving the reference out.
  std::string responder = STDSFTP_BENCH_DEFAULT_RESPONDER;
  int rounds = 5;
  std::vector<int> outstanding = {64};
  std::string scratch;
  bool keep = false;
  bool ceiling = true;
  std::string tsv;
  std::vector<std::string> workloads;
};

// Exits with 2, where a failed run exits with 1. It does not return, so code after a failed check
// can rely on the value being good. It is called only while parsing, before a Bench exists, so
// exiting here skips no cleanup of the scratch directory.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "stdsftp-bench: %s\n\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// Reads a decimal number with an optional binary suffix. Fractions work: "1.5M" gives v = 1.5 and
// unit = 1048576, hence 1572864 bytes. A result of 0 is accepted, and a caller that can't use it
// has to check.
uint64_t ParseSize(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  uint64_t unit = 1;
  std::string suffix = end;
  if (suffix == "K" || suffix == "k") {
    unit = 1 << 10;
  } else if (suffix == "M" || suffix == "m") {
    unit = 1 << 20;
  } else if (suffix == "G" || suffix == "g") {
    unit = 1 << 30;
  } else if (!suffix.empty()) {
    Usage("bad size " + s);
  }
  // With no digits strtod leaves `end` at the start. This catches the empty string, and also a
  // lone "K", which the suffix test above lets through.
  if (end == s.c_str() || v < 0) Usage("bad size " + s);
  return static_cast<uint64_t>(v * unit);
}

// Accepts whole numbers from 1 to 2^30, so the cast to int can't lose anything. A number too big
// for long comes back from strtol as LONG_MAX and fails the same upper bound.
int ParseInt(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || v < 1 || v > 1 << 30) {
    Usage("bad number " + s);
  }
  return static_cast<int>(v);
}

// A null path counts as no directory, so the result of getenv can be passed straight in. The
// directory must also be writable, since the scratch directory is to be made inside it.
bool IsDirectory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(path, W_OK) == 0;
}

// Goes over the arguments once, then fills in the defaults that depend on other options, so the
// order of options does not matter. A repeated option overrides the earlier one, while workload
// names add up: naming one twice runs it twice.
Options Parse(int argc, char** argv) {
  Options o;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the value, and the loop's own ++i then steps past it. Call it just once per
    // option: a second call would swallow the next argument. The value is taken as it stands, even
    // if it starts with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--server") {
      o.server = value();
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--baseline") {
      o.baseline = value();
    } else if (a == "--baseline-name") {
      o.baseline_name = value();
    } else if (a == "--before") {
      o.before = value();
    } else if (a == "--before-name") {
      o.before_name = value();
    } else if (a == "--slow-upload-size") {
      o.settings.slow_upload_size = ParseSize(value());
    } else if (a == "--responder") {
      o.responder = value();
    } else if (a == "--no-responder") {
      o.responder.clear();
    } else if (a == "--rounds") {
      o.rounds = ParseInt(value());
    } else if (a == "--size") {
      o.settings.size = ParseSize(value());
    } else if (a == "--outstanding" || a == "-k") {
      // The list replaces the default 64 instead of adding to it. "1,2,4" makes three jobs of each
      // workload that takes K; an empty item, as in "1,,4", fails in ParseInt.
      o.outstanding.clear();
      std::istringstream list(value());
      for (std::string k; std::getline(list, k, ',');) {
        o.outstanding.push_back(ParseInt(k));
      }
      if (o.outstanding.empty()) Usage("empty --outstanding");
    } else if (a == "--stats") {
      o.settings.stats = ParseInt(value());
    } else if (a == "--files") {
      o.settings.files = ParseInt(value());
    } else if (a == "--entries") {
      o.settings.entries = ParseInt(value());
    } else if (a == "--pipe-size") {
      o.settings.pipe_size = static_cast<int>(ParseSize(value()));
    } else if (a == "--max-write") {
      o.settings.max_write = ParseSize(value());
    } else if (a == "--slow-file") {
      o.settings.slow_file = value();
      // The server runs in the scratch directory, so a relative path would mean a different file
      // there than it does to this tool.
      if (o.settings.slow_file.empty() || o.settings.slow_file[0] != '/') {
        Usage("--slow-file needs an absolute path");
      }
    } else if (a == "--scratch") {
      o.scratch = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--no-ceiling") {
      o.ceiling = false;
    } else if (a == "--disturb") {
      o.settings.disturb = value();
    } else if (a == "--tsv") {
      o.tsv = value();
    } else if (a == "--timeout") {
      o.settings.timeout_s = static_cast<unsigned>(ParseInt(value()));
    } else if (!a.empty() && a[0] == '-') {
      // Comes after all known options, so that a mistyped option is reported as an option and not
      // as an unknown workload.
      Usage("unknown option " + a);
    } else if (a == "all") {
      all = true;
    } else if (std::find(kAll.begin(), kAll.end(), a) != kAll.end()) {
      o.workloads.push_back(a);
    } else {
      Usage("unknown workload " + a);
    }
  }
  // "all" overrides any names given beside it. Without a slow file the slow workloads are dropped
  // silently here, whereas one asked for by name ends in the usage error below.
  if (all || o.workloads.empty()) {
    o.workloads.clear();
    for (const std::string& w : kAll) {
      if (!IsSlow(w) || !o.settings.slow_file.empty()) o.workloads.push_back(w);
    }
  }
  for (const std::string& w : o.workloads) {
    if (IsSlow(w) && o.settings.slow_file.empty())
      Usage(w + " needs --slow-file");
  }
  // ParseSize truncates to whole bytes, so "0.5" ends up here as well as "0".
  if (o.settings.size == 0) Usage("--size must be above 0");
  // Has to wait until the loop is done, because --name may come after --before-name or --before.
  if (o.before_name.empty()) o.before_name = o.name + "-before";
  if (o.scratch.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // The first usable choice wins. `tmp` is used only after IsDirectory has ruled out null; /tmp
    // is the last resort and is taken without a test.
    o.scratch = IsDirectory("/dev/shm") ? "/dev/shm"
                : IsDirectory(tmp)      ? tmp
                                        : "/tmp";
  }
  return o;
}

// Takes a copy, so sorting leaves the caller's samples in round order, which the TSV line then
// shows. There must be at least one sample. An even count averages the middle two: 10, 1, 3, 2
// gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An empty list becomes "-", so that the tab-separated column is not left blank.
std::string Join(const std::vector<double>& v) {
  std::string s;
  char b[32];
  for (double x : v) {
    std::snprintf(b, sizeof b, "%s%.6g", s.empty() ? "" : ",", x);
    s += b;
  }
  return s.empty() ? "-" : s;
}

// Picks the format by magnitude, so negative values are treated like positive ones: 1234.6 prints
// as 1235, 56.78 as 56.8, 1.234 as 1.23 and 0.012345 as 0.0123.
std::string Num(double v) {
  char b[32];
  double a = v < 0 ? -v : v;
  // Three or four significant digits, as a table wants them.
  const char* f = a >= 1000 ? "%.0f"
                  : a >= 10 ? "%.1f"
                  : a >= 1  ? "%.2f"
                            : "%.3g";
  std::snprintf(b, sizeof b, f, v);
  return b;
}

const char* BetterWord(Better b) {
  switch (b) {
    case Better::kHigher:
      return "higher";
    case Better::kLower:
      return "lower";
    case Better::kNone:
      return "info";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new enumerator lacks a case.
  return "info";
}

// The samples of one job (a workload at one K) for one subject.
struct Series {
  // The maps below sort by name, so the order of reporting has to be kept separately.
  std::vector<std::string> order;      // figure names as reported
  std::map<std::string, Figure> meta;  // unit and direction
  std::map<std::string, std::vector<double>> samples;
  // Once set, Job gives this subject no more rounds and Report shows no median for it, even if
  // earlier rounds succeeded.
  std::string failure;  // empty while it works
  // Adds one run. The first sight of a figure fixes its place in the table, its unit and its
  // direction; later runs add only values, so a figure missing from one run just has fewer
  // samples.
  void Add(const Figures& fs) {
    for (const Figure& f : fs) {
      if (!meta.count(f.name)) {
        order.push_back(f.name);
        meta[f.name] = f;
      }
      samples[f.name].push_back(f.value);
    }
  }
};

struct Subject {
  // Tells Report which ratio column a subject feeds. At most one subject of each role is in a job.
  enum Role { kServer, kBefore, kBaseline, kReference, kWriter, kPipe };
  std::string name;
  // The writer has no command either; RunOnce tells it from the pipe by its role.
  std::string command;  // empty: the pipe child
  Role role;
};

// Runs each workload as one or more jobs, reporting each job as soon as its rounds are over. A
// failed run is recorded against its subject, and only the returned bool carries it further.
class Bench {
 public:
  explicit Bench(const Options& o)
      : o_(o), scratch_(o.scratch, o.keep), workloads_(o.settings, scratch_) {}

  // Returns whether every run succeeded.
  bool RunAll() {
    std::printf("# stdsftp-bench: %d rounds, size %.0f MiB, scratch %s\n",
                o_.rounds, o_.settings.size / 1048576.0,
                scratch_.path().c_str());
    std::printf("# A = %s: %s\n", o_.name.c_str(), o_.server.c_str());
    if (o_.before) {
      std::printf("# before = %s: %s\n", o_.before_name.c_str(),
                  o_.before->c_str());
    }
    if (o_.baseline) {
      std::printf("# B = %s: %s\n", o_.baseline_name.c_str(),
                  o_.baseline->c_str());
    }
    // Progress goes to stderr, so the header is pushed out first to appear ahead of it when stdout
    // is buffered.
    std::fflush(stdout);
    bool ok = true;
    for (const std::string& w : o_.workloads) {
      if (TakesOutstanding(w)) {
        // &= still calls Job after an earlier failure, so one broken workload does not keep the
        // others from running; && would skip them.
        for (int k : o_.outstanding) ok &= Job(w, k);
      } else {
        ok &= Job(w, 0);
      }
    }
    return ok;
  }

 private:
  Figures RunOnce(const std::string& w, int k, const Subject& s) {
    CheckWatchdog();  // a stop signal between runs
    // Must precede the tests by name: the writer's workload is "slow-upload" too, and would
    // otherwise be started as a server with an empty command.
    if (s.role == Subject::kWriter) return workloads_.SlowWriter();
    if (w == "download") return workloads_.Download(s.command, k);
    if (w == "upload") return workloads_.Upload(s.command, k);
    if (w == "stat") return workloads_.Stat(s.command);
    if (w == "stat-pipelined") return workloads_.StatPipelined(s.command, k);
    if (w == "slow-seq") return workloads_.SlowRead(s.command, k, false);
    if (w == "slow-random") return workloads_.SlowRead(s.command, k, true);
    if (w == "slow-upload") return workloads_.SlowUpload(s.command, k);
    if (w == "smallfiles") return workloads_.SmallFiles(s.command);
    if (w == "readdir") return workloads_.Readdir(s.command);
    if (w == "pipe-down") return workloads_.PipeDown();
    return workloads_.PipeUp();
  }

  // Rounds are the outer loop and subjects the inner one, which is what makes the runs alternate.
  // Returns false if any subject failed, after the report has been printed.
  bool Job(const std::string& w, int k) {
    std::vector<Subject> subjects;
    bool transfer = w == "download" || w == "upload";
    if (w.rfind("pipe-", 0) == 0) {
      subjects.push_back({"pipe", "", Subject::kPipe});
    } else {
      // The server under test has to come first: Report divides by the others from index 0 and
      // uses 0 to mean that a role is absent.
      subjects.push_back({o_.name, o_.server, Subject::kServer});
      if (o_.before) {
        subjects.push_back({o_.before_name, *o_.before, Subject::kBefore});
      }
      if (o_.baseline) {
        subjects.push_back({o_.baseline_name, *o_.baseline, Subject::kBaseline});
      }
      // The references run in the same rounds, so they see the same machine.
      if ((transfer || w == "slow-upload") && !o_.responder.empty()) {
        subjects.push_back({"responder", o_.responder, Subject::kReference});
      }
      if (w == "slow-upload") subjects.push_back({"writer", "", Subject::kWriter});
      if (transfer && o_.ceiling) subjects.push_back({"pipe", "", Subject::kPipe});
    }
    // Runs parallel to `subjects`: the same index is the same subject, here and in Report.
    std::vector<Series> series(subjects.size());
    std::string label = w + (k ? " K=" + std::to_string(k) : "");
    for (int round = 1; round <= o_.rounds; ++round) {
      for (size_t i = 0; i < subjects.size(); ++i) {
        if (!series[i].failure.empty()) continue;
        try {
          std::string run = w;
          // In a transfer only the pipe has no command. It runs the bare-pipe workload of the same
          // direction, while its samples stay in this job's series.
          if (subjects[i].command.empty() && transfer) {
            run = w == "download" ? "pipe-down" : "pipe-up";
          }
          Figures f = RunOnce(run, k, subjects[i]);
          series[i].Add(f);
          // Shows the first figure only, so a workload has to return at least one, its main figure
          // first.
          std::fprintf(stderr, "  %-18s %-12s round %d: %s %s\n", label.c_str(),
                       subjects[i].name.c_str(), round, Num(f[0].value).c_str(),
                       f[0].unit.c_str());
        } catch (const Interrupted&) {
          // Listed before the BenchError handler so that a stop is not booked as this subject's
          // failure. It leaves Job at once, without a report for the unfinished job.
          throw;
        } catch (const BenchError& e) {
          CheckWatchdog();  // a failure caused by a stop signal stops all
          series[i].failure = e.what();
          std::fprintf(stderr, "  %-18s %-12s round %d: FAILED: %s\n",
                       label.c_str(), subjects[i].name.c_str(), round,
                       e.what());
        }
      }
    }
    Report(w, k, label, subjects, series);
    bool ok = true;
    for (const Series& s : series) ok &= s.failure.empty();
    return ok;
  }

  // Prints the medians as a table, and appends them to the TSV file, one
  // line per figure and subject:
  //   workload k figure unit better subject median samples
  // or, for a subject whose runs failed:
  //   workload k - - - subject FAILED message
  void Report(const std::string& w, int k, const std::string& label,
              const std::vector<Subject>& subjects,
              const std::vector<Series>& series) {
    // Figures in the order the first subject that worked reported them.
    const Series* names = nullptr;
    // A subject that failed in a later round still has its order and can supply the names. If
    // nobody completed a run, `names` stays null and the table holds only the failures.
    for (const Series& s : series) {
      if (!s.order.empty()) {
        names = &s;
        break;
      }
    }
    // Indices; 0 is none (A is 0).
    size_t baseline = 0, before = 0, pipe = 0, reference = 0, writer = 0;
    // Starts at 1 because A needs no ratio to itself. In a pipe-only job the pipe sits at 0, so it
    // gets no ratio column either.
    for (size_t i = 1; i < subjects.size(); ++i) {
      switch (subjects[i].role) {
        case Subject::kPipe: pipe = i; break;
        case Subject::kBefore: before = i; break;
        case Subject::kBaseline: baseline = i; break;
        case Subject::kReference: reference = i; break;
        case Subject::kWriter: writer = i; break;
        case Subject::kServer: break;
      }
    }
    std::printf("\n%s\n", label.c_str());
    std::printf("  %-14s %-9s", "figure", "unit");
    for (const Subject& s : subjects) std::printf(" %12s", s.name.c_str());
    // These headings and the ratio cells further down test the same indices in the same order;
    // change both together or the columns shift.
    if (baseline) std::printf(" %8s", "A/B");
    if (before) std::printf(" %8s", "A/before");
    if (pipe) std::printf(" %8s", "A/pipe");
    if (reference) std::printf(" %8s", "A/resp");
    if (writer) std::printf(" %8s", "A/writer");
    std::printf("\n");
    FILE* tsv = nullptr;
    if (!o_.tsv.empty()) {
      // Append mode lets several jobs and several invocations collect in one file. If it can't be
      // opened the table is still printed, as each write below checks `tsv` first.
      tsv = std::fopen(o_.tsv.c_str(), "a");
      if (!tsv)
        std::fprintf(stderr, "stdsftp-bench: cannot open %s\n", o_.tsv.c_str());
    }
    for (size_t i = 0; i < series.size(); ++i) {
      if (series[i].failure.empty()) continue;
      std::printf("  %s FAILED: %s\n", subjects[i].name.c_str(),
                  series[i].failure.c_str());
      if (tsv) {
        std::fprintf(tsv, "%s\t%d\t-\t-\t-\t%s\tFAILED\t%s\n", w.c_str(), k,
                     subjects[i].name.c_str(), series[i].failure.c_str());
      }
    }
    for (size_t n = 0; names && n < names->order.size(); ++n) {
      const std::string& fig = names->order[n];
      const Figure& meta = names->meta.at(fig);
      std::vector<std::optional<double>> med;
      for (const Series& s : series) {
        auto it = s.samples.find(fig);
        // Both conditions matter: a failed subject may hold samples from good rounds, and a
        // subject that worked may not report this figure.
        if (s.failure.empty() && it != s.samples.end()) {
          med.push_back(Median(it->second));
        } else {
          med.push_back(std::nullopt);
        }
      }
      // Divides the full medians, not the rounded ones in the table: 900 against 600 gives "1.50".
      // A missing median or a zero divisor gives "-".
      auto ratio = [&](size_t i, size_t j) -> std::string {
        if (!med[i] || !med[j] || *med[j] == 0) return "-";
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", *med[i] / *med[j]);
        return b;
      };
      std::printf("  %-14s %-9s", fig.c_str(), meta.unit.c_str());
      for (size_t i = 0; i < med.size(); ++i) {
        // Keeps apart a subject that works but lacks this figure and one that failed.
        const char* none = series[i].failure.empty() ? "-" : "FAILED";
        // The string made by Num lives until the end of this statement. Keeping its c_str() in a
        // variable for a later printf would leave a dangling pointer.
        std::printf(" %12s", med[i] ? Num(*med[i]).c_str() : none);
      }
      if (baseline) std::printf(" %8s", ratio(0, baseline).c_str());
      if (before) std::printf(" %8s", ratio(0, before).c_str());
      // Against the pipe only the bytes per second compare.
      if (pipe) std::printf(" %8s", n == 0 ? ratio(0, pipe).c_str() : "");
      if (reference) std::printf(" %8s", ratio(0, reference).c_str());
      if (writer) std::printf(" %8s", ratio(0, writer).c_str());
      std::printf("\n");
      for (size_t i = 0; tsv && i < series.size(); ++i) {
        // A failed subject already has its FAILED line from above. For the rest, a median implies
        // samples under this name, so the at() below can't throw.
        if (!med[i]) continue;
        std::fprintf(tsv, "%s\t%d\t%s\t%s\t%s\t%s\t%.6g\t%s\n", w.c_str(), k,
                     fig.c_str(), meta.unit.c_str(), BetterWord(meta.better),
                     subjects[i].name.c_str(), *med[i],
                     Join(series[i].samples.at(fig)).c_str());
      }
    }
    // Opened and closed once per job, so the figures of finished jobs are in the file even if a
    // later job is interrupted.
    if (tsv) std::fclose(tsv);
    std::fflush(stdout);
  }

  const Options& o_;
  // Members are built in this order and destroyed in reverse. Workloads is given scratch_ when it
  // is built, so scratch_ must stay declared ahead of it.
  Scratch scratch_;
  Workloads workloads_;
};

}  // namespace
}  // namespace stdsftp::bench

int main(int argc, char** argv) {
  using namespace stdsftp::bench;
  // A server that dies mid-run fails that run with EPIPE, not the tool.
  signal(SIGPIPE, SIG_IGN);
  CatchStopSignals();
  Options o = Parse(argc, argv);
  try {
    // Built inside the try block so that an error while setting up is reported as well, and so
    // that its destructors have run before main returns. The options are declared outside because
    // Bench refers to them.
    Bench bench(o);
    return bench.RunAll() ? 0 : 1;
  } catch (const BenchError& e) {
    // A BenchError from a run is kept by Job as that subject's failure, so what arrives here was
    // thrown outside Job's try block, for instance while building the Bench.
    std::fprintf(stderr, "stdsftp-bench: %s\n", e.what());
    return 1;
  }
}
