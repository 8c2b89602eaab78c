// SPDX-License-Identifier: MIT
// A real session runs confined: every thread of the server under a seccomp
// filter, with no_new_privs.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace stdsftp::test {
namespace {

// The value of `field` in a /proc status file, or "" without it.
std::string StatusField(const std::string& status, const std::string& field) {
  std::ifstream f(status);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    size_t at = line.find_first_not_of(" \t", field.size() + 1);
    return at == std::string::npos ? "" : line.substr(at);
  }
  return "";
}

std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return out;
}

// Whether the server runs under qemu, whose process it would be.
bool UnderEmulator() {
  for (const std::string& w : ServerCommand()) {
    if (w.find("qemu") != std::string::npos) return true;
  }
  return false;
}

TEST(SandboxedSession, EveryThreadUnderTheFilter) {
  // The emulator refuses filters.
  if (UnderEmulator()) GTEST_SKIP() << "server under an emulator";
  TempDir dir;
  dir.Write("f", std::string(65536, 'x'));
  Client c(dir);
  ASSERT_EQ(c.Init().type, 2);
  std::string h = c.OpenHandle("f", 0x01);
  ASSERT_EQ(c.Read(h, 0, 32768).type, 103);
  const pid_t pid = c.server().pid();
  EXPECT_EQ(
      StatusField("/proc/" + std::to_string(pid) + "/status", "NoNewPrivs"),
      "1");
  // Workers, where reads had to wait for storage, as well as the main thread.
  std::vector<std::string> tasks = Tasks(pid);
  EXPECT_FALSE(tasks.empty());
  for (const std::string& t : tasks) {
    SCOPED_TRACE(t);
    EXPECT_EQ(StatusField(t + "/status", "Seccomp"), "2");
  }
  EXPECT_OK(c.Close(h));
  EXPECT_EQ(c.Finish(), 0);
}

// The kernel's Landlock ABI, 0 without.
long LandlockAbi() {
#ifdef __NR_landlock_create_ruleset
  long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? abi : 0;
#else
  return 0;
#endif
}

// Where the kernel has Landlock ABI 2, the session's domain keeps the memory
// of every process outside it, this test's among them, out of reach, while
// the session's own is served as any file.
TEST(SandboxedSession, OtherProcessesMemoryOutOfReach) {
  if (UnderEmulator()) GTEST_SKIP() << "server under an emulator";
  const long abi = LandlockAbi();
  if (abi < 2) GTEST_SKIP() << "Landlock ABI " << abi;
  TempDir dir;
  Client c(dir);
  ASSERT_EQ(c.Init().type, 2);
  const std::string mem = "/proc/" + std::to_string(getpid()) + "/mem";
  EXPECT_STATUS(c.Open(mem, 0x01), 4u, "open " + mem + ": permission denied");
  std::string own = c.OpenHandle("/proc/self/mem", 0x01);
  EXPECT_FALSE(own.empty());
  EXPECT_OK(c.Close(own));
  EXPECT_EQ(c.Finish(), 0);
}

std::string Strings(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields)
    out += BigEndian32(f.size()) + std::string(f);
  return out;
}

// Whatever the domain, files, links and directories move and link between
// directories as without one (a domain of ABI 2 or 3 handles just that).
TEST(SandboxedSession, MovesAndLinksAcrossDirectories) {
  TempDir dir;
  dir.Write("a", "x");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/e").c_str(), 0755), 0);
  Client c(dir);
  ASSERT_EQ(c.Init().type, 2);
  EXPECT_OK(c.Rename("a", "d/a"));
  EXPECT_OK(c.Extended("hardlink@openssh.com", Strings({"d/a", "b"})));
  EXPECT_OK(c.Rename("d/e", "e"));
  EXPECT_OK(c.Symlink("d/a", "e/s"));
  EXPECT_OK(c.Extended("posix-rename@openssh.com", Strings({"e/s", "s"})));
  EXPECT_OK(c.Rename("e", "d/e"));
  EXPECT_EQ(c.Finish(), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(lstat((dir / "s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat((dir / "d/e").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Runs the server with `input` under a filter of the test's own that fails
// prctl(PR_SET_NO_NEW_PRIVS) with `err`, the sandbox's first call, as a
// kernel or an emulator might refuse it; the server's exit status, output and
// error output come back.
struct Refused {
  int status = -1;
  std::string out, err;
};
Refused RunRefused(const TempDir& dir, int err, const std::string& input) {
  // The low half of prctl's first argument, whatever the byte order.
  const uint32_t option = offsetof(struct seccomp_data, args[0]) +
                          (std::endian::native == std::endian::big ? 4 : 0);
  const struct sock_filter refuse[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, option),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_NO_NEW_PRIVS, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const std::string in_path = dir / "in", out_path = dir / "out",
                    err_path = dir / "err";
  dir.Write("in", input);
  Refused r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errs = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || errs < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(errs, 2) < 0 || chdir(dir.path().c_str()) != 0) {
      _exit(127);
    }
    struct sock_fprog program = {static_cast<unsigned short>(std::size(refuse)),
                                 const_cast<sock_filter*>(refuse)};
    // Set before the filter, which refuses it afterwards.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0 ||
        prctl(PR_SET_SECCOMP, static_cast<unsigned long>(SECCOMP_MODE_FILTER),
              &program) != 0) {
      _exit(126);
    }
    ExecServer(ServerCommand());
  }
  if (waitpid(pid, &r.status, 0) != pid) r.status = -1;
  r.out = dir.Read("out");
  r.err = dir.Read("err");
  return r;
}

// EINVAL, as from a kernel without seccomp filters or from qemu: the session
// runs. Any other refusal: the fatal line, before the first byte is read.
TEST(SandboxedSession, RefusedFilter) {
  const std::string init = Packet(1).U32(3).Framed();
  TempDir dir;
  Refused runs = RunRefused(dir, EINVAL, init);
  EXPECT_TRUE(WIFEXITED(runs.status) && WEXITSTATUS(runs.status) == 0)
      << runs.status;
  ASSERT_GE(runs.out.size(), 5u);
  EXPECT_EQ(runs.out[4], '\x02') << "a version reply";
  EXPECT_EQ(runs.err, "");

  Refused stops = RunRefused(dir, EACCES, init);
  EXPECT_TRUE(WIFEXITED(stops.status) && WEXITSTATUS(stops.status) == 1)
      << stops.status;
  EXPECT_EQ(stops.out, "");
  ASSERT_GE(stops.err.size(), 20u) << stops.err;
  EXPECT_EQ(stops.err.substr(20), "sandbox: permission denied\n");
}

}  // namespace
}  // namespace stdsftp::test
