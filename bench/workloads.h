// SPDX-License-Identifier: MIT
// The workloads: each run starts a fresh server (or pipe child), drives it
// through one workload, checks every byte it moved, and returns its figures.
//
// Thread contract: single-threaded; one run at a time.
#ifndef STDSFTP_BENCH_WORKLOADS_H_
#define STDSFTP_BENCH_WORKLOADS_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

namespace stdsftp::bench {

struct Settings {
  uint64_t size = uint64_t{1} << 30;  // download and upload
  int stats = 20000;                  // STAT round trips per run
  int files = 2000;                   // smallfiles
  int entries = 100000;               // readdir
  int pipe_size = 0;                  // 0: the system's default
  // Bytes per writev to the server: one WRITE request a call, as an SSH
  // server passes channel data on. A pipe moved 32 KiB writes about twice
  // as fast as 2 MiB writevs on the machine this was tuned on.
  size_t max_write = kChunk + 64;
  unsigned timeout_s = 600;  // per run
  // A file of the pattern's content on slow storage, named by absolute path
  // so the server opens it where it lies.
  std::string slow_file;
  // Bytes of the slow uploads; 0: the slow file's size.
  uint64_t slow_upload_size = 0;
  // A command started with each transfer's first request and stopped at
  // its end (its process group gets SIGTERM): a load beside the server.
  std::string disturb;
};

enum class Better { kHigher, kLower, kNone };

struct Figure {
  std::string name;  // a key without blanks
  std::string unit;
  Better better;
  double value;
};
using Figures = std::vector<Figure>;

// The scratch directory that servers run in, with the files the workloads
// read made once; removed with everything in it unless kept.
class Scratch {
 public:
  Scratch(const std::string& parent, bool keep);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
  bool keep_;
};

class Workloads {
 public:
  Workloads(const Settings& settings, Scratch& scratch);

  // Both with `outstanding` 32 KiB requests in flight.
  Figures Download(const std::string& command, int outstanding);
  Figures Upload(const std::string& command, int outstanding);
  // A file of the slow file's size written beside it, on the slow storage.
  // Counts the storage's calls where it is stdsftp-slowfs.
  Figures SlowUpload(const std::string& command, int outstanding);
  // The same file written by this thread in 1 MiB pwrite calls: what one
  // writer with large calls reaches on that storage.
  Figures SlowWriter();
  // The slow file read whole with `outstanding` 32 KiB requests in flight,
  // in order or in a fixed shuffled order of its chunks.
  Figures SlowRead(const std::string& command, int outstanding, bool random);
  Figures Stat(const std::string& command);
  // The same STATs with `outstanding` of them in flight.
  Figures StatPipelined(const std::string& command, int outstanding);
  Figures SmallFiles(const std::string& command);
  Figures Readdir(const std::string& command);
  // The same bytes as Download and Upload through a bare pipe.
  Figures PipeDown();
  Figures PipeUp();

 private:
  // Reads `path` ([0, size) of the pattern) in `order` of its chunks, or
  // in file order when `order` is empty.
  Figures ReadFile(const std::string& command, int outstanding,
                   const std::string& path, uint64_t size,
                   const std::vector<uint32_t>& order);
  // Writes [0, size) of the pattern to `path`, then checks it there.
  Figures WriteFile(const std::string& command, int outstanding,
                    const std::string& path, uint64_t size);
  // The file the slow uploads write beside --slow-file, and their size.
  std::string SlowUploadFile(uint64_t* size) const;
  void EnsureDownloadFile();
  void EnsureStatFile();
  void EnsureDirectory();
  void VerifyFile(const std::string& path, uint64_t base, uint64_t size);

  const Settings settings_;
  Scratch& scratch_;
  Pattern pattern_;
  bool have_download_file_ = false;
  bool have_stat_file_ = false;
  bool have_directory_ = false;
};

}  // namespace stdsftp::bench

#endif  // STDSFTP_BENCH_WORKLOADS_H_
