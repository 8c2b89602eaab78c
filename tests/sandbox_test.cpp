// SPDX-License-Identifier: MIT
// The sandbox's filter, run through a classic-BPF evaluator of the test's own
// for every call number, on whatever architecture this is built for; then
// installed for real in a child process, where the kernel allows it.
#include "service/sandbox.h"
#include "service/sanitizers.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "service/sys.h"
#include "sftp_client.h"

namespace stdsftp {
namespace {

// LeakSanitizer stops the threads with ptrace at exit, so an ASan build keeps
// it allowed.
constexpr bool kPtraceAllowed = kAddressSanitizer;

constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;

struct Call {
  const char* name;
  long nr;
};

// What the filter must deny, where the target has it.
const Call kDenied[] = {
#ifdef __NR_execve
    {"execve", __NR_execve},
#endif
#ifdef __NR_execveat
    {"execveat", __NR_execveat},
#endif
#ifdef __NR_socket
    {"socket", __NR_socket},
#endif
#ifdef __NR_socketpair
    {"socketpair", __NR_socketpair},
#endif
#ifdef __NR_connect
    {"connect", __NR_connect},
#endif
#ifdef __NR_bind
    {"bind", __NR_bind},
#endif
#ifdef __NR_listen
    {"listen", __NR_listen},
#endif
#ifdef __NR_accept
    {"accept", __NR_accept},
#endif
#ifdef __NR_accept4
    {"accept4", __NR_accept4},
#endif
#ifdef __NR_socketcall
    {"socketcall", __NR_socketcall},  // every socket call on some ABIs
#endif
#ifdef __NR_ptrace
    {"ptrace", kPtraceAllowed ? -1 : __NR_ptrace},
#endif
#ifdef __NR_process_vm_readv
    {"process_vm_readv", __NR_process_vm_readv},
#endif
#ifdef __NR_process_vm_writev
    {"process_vm_writev", __NR_process_vm_writev},
#endif
#ifdef __NR_pidfd_getfd
    {"pidfd_getfd", __NR_pidfd_getfd},  // another process's descriptors
#endif
#ifdef __NR_mount
    {"mount", __NR_mount},
#endif
#ifdef __NR_umount
    {"umount", __NR_umount},
#endif
#ifdef __NR_umount2
    {"umount2", __NR_umount2},
#endif
#ifdef __NR_pivot_root
    {"pivot_root", __NR_pivot_root},
#endif
#ifdef __NR_chroot
    {"chroot", __NR_chroot},
#endif
#ifdef __NR_unshare
    {"unshare", __NR_unshare},
#endif
#ifdef __NR_setns
    {"setns", __NR_setns},
#endif
#ifdef __NR_init_module
    {"init_module", __NR_init_module},
#endif
#ifdef __NR_finit_module
    {"finit_module", __NR_finit_module},
#endif
#ifdef __NR_delete_module
    {"delete_module", __NR_delete_module},
#endif
#ifdef __NR_kexec_load
    {"kexec_load", __NR_kexec_load},
#endif
#ifdef __NR_kexec_file_load
    {"kexec_file_load", __NR_kexec_file_load},
#endif
#ifdef __NR_bpf
    {"bpf", __NR_bpf},
#endif
#ifdef __NR_perf_event_open
    {"perf_event_open", __NR_perf_event_open},
#endif
#ifdef __NR_userfaultfd
    {"userfaultfd", __NR_userfaultfd},
#endif
#ifdef __NR_io_uring_setup
    {"io_uring_setup", __NR_io_uring_setup},
#endif
#ifdef __NR_keyctl
    {"keyctl", __NR_keyctl},
#endif
#ifdef __NR_add_key
    {"add_key", __NR_add_key},
#endif
#ifdef __NR_request_key
    {"request_key", __NR_request_key},
#endif
#ifdef __NR_personality
    {"personality", __NR_personality},
#endif
#ifdef __NR_reboot
    {"reboot", __NR_reboot},
#endif
#ifdef __NR_swapon
    {"swapon", __NR_swapon},
#endif
#ifdef __NR_swapoff
    {"swapoff", __NR_swapoff},
#endif
};

// Calls the server, its C library and the sanitizer runtimes make, under the
// names of each architecture's table.
const Call kServerCalls[] = {
#ifdef __NR_read
    {"read", __NR_read},
#endif
#ifdef __NR_write
    {"write", __NR_write},
#endif
#ifdef __NR_writev
    {"writev", __NR_writev},
#endif
#ifdef __NR_pread64
    {"pread64", __NR_pread64},
#endif
#ifdef __NR_pwrite64
    {"pwrite64", __NR_pwrite64},
#endif
#ifdef __NR_preadv2
    {"preadv2", __NR_preadv2},
#endif
#ifdef __NR_open
    {"open", __NR_open},
#endif
#ifdef __NR_openat
    {"openat", __NR_openat},
#endif
#ifdef __NR_close
    {"close", __NR_close},
#endif
#ifdef __NR_stat
    {"stat", __NR_stat},
#endif
#ifdef __NR_stat64
    {"stat64", __NR_stat64},
#endif
#ifdef __NR_lstat
    {"lstat", __NR_lstat},
#endif
#ifdef __NR_lstat64
    {"lstat64", __NR_lstat64},
#endif
#ifdef __NR_fstat
    {"fstat", __NR_fstat},
#endif
#ifdef __NR_fstat64
    {"fstat64", __NR_fstat64},
#endif
#ifdef __NR_newfstatat
    {"newfstatat", __NR_newfstatat},
#endif
#ifdef __NR_fstatat64
    {"fstatat64", __NR_fstatat64},
#endif
#ifdef __NR_statx
    {"statx", __NR_statx},
#endif
#ifdef __NR_mkdir
    {"mkdir", __NR_mkdir},
#endif
#ifdef __NR_mkdirat
    {"mkdirat", __NR_mkdirat},
#endif
#ifdef __NR_unlink
    {"unlink", __NR_unlink},
#endif
#ifdef __NR_rmdir
    {"rmdir", __NR_rmdir},
#endif
#ifdef __NR_unlinkat
    {"unlinkat", __NR_unlinkat},
#endif
#ifdef __NR_rename
    {"rename", __NR_rename},
#endif
#ifdef __NR_renameat
    {"renameat", __NR_renameat},
#endif
#ifdef __NR_renameat2
    {"renameat2", __NR_renameat2},
#endif
#ifdef __NR_symlink
    {"symlink", __NR_symlink},
#endif
#ifdef __NR_symlinkat
    {"symlinkat", __NR_symlinkat},
#endif
#ifdef __NR_link
    {"link", __NR_link},
#endif
#ifdef __NR_linkat
    {"linkat", __NR_linkat},
#endif
#ifdef __NR_readlink
    {"readlink", __NR_readlink},
#endif
#ifdef __NR_readlinkat
    {"readlinkat", __NR_readlinkat},
#endif
#ifdef __NR_getcwd
    {"getcwd", __NR_getcwd},
#endif
#ifdef __NR_statfs
    {"statfs", __NR_statfs},
#endif
#ifdef __NR_statfs64
    {"statfs64", __NR_statfs64},
#endif
#ifdef __NR_truncate
    {"truncate", __NR_truncate},
#endif
#ifdef __NR_truncate64
    {"truncate64", __NR_truncate64},
#endif
#ifdef __NR_ftruncate
    {"ftruncate", __NR_ftruncate},
#endif
#ifdef __NR_ftruncate64
    {"ftruncate64", __NR_ftruncate64},
#endif
#ifdef __NR_chmod
    {"chmod", __NR_chmod},
#endif
#ifdef __NR_fchmod
    {"fchmod", __NR_fchmod},
#endif
#ifdef __NR_fchmodat
    {"fchmodat", __NR_fchmodat},
#endif
#ifdef __NR_chown
    {"chown", __NR_chown},
#endif
#ifdef __NR_chown32
    {"chown32", __NR_chown32},
#endif
#ifdef __NR_fchown
    {"fchown", __NR_fchown},
#endif
#ifdef __NR_fchown32
    {"fchown32", __NR_fchown32},
#endif
#ifdef __NR_fchownat
    {"fchownat", __NR_fchownat},
#endif
#ifdef __NR_utimensat
    {"utimensat", __NR_utimensat},
#endif
#ifdef __NR_utimensat_time64
    {"utimensat_time64", __NR_utimensat_time64},
#endif
#ifdef __NR_getdents64
    {"getdents64", __NR_getdents64},
#endif
#ifdef __NR_splice
    {"splice", __NR_splice},
#endif
#ifdef __NR_pipe2
    {"pipe2", __NR_pipe2},
#endif
#ifdef __NR_fcntl
    {"fcntl", __NR_fcntl},
#endif
#ifdef __NR_fcntl64
    {"fcntl64", __NR_fcntl64},
#endif
#ifdef __NR_dup2
    {"dup2", __NR_dup2},
#endif
#ifdef __NR_dup3
    {"dup3", __NR_dup3},
#endif
#ifdef __NR_ioctl
    {"ioctl", __NR_ioctl},
#endif
#ifdef __NR_poll
    {"poll", __NR_poll},
#endif
#ifdef __NR_ppoll
    {"ppoll", __NR_ppoll},
#endif
#ifdef __NR_ppoll_time64
    {"ppoll_time64", __NR_ppoll_time64},
#endif
#ifdef __NR_futex
    {"futex", __NR_futex},
#endif
#ifdef __NR_futex_time64
    {"futex_time64", __NR_futex_time64},
#endif
#ifdef __NR_clone
    {"clone", __NR_clone},
#endif
#ifdef __NR_clone3
    {"clone3", __NR_clone3},
#endif
#ifdef __NR_mmap
    {"mmap", __NR_mmap},
#endif
#ifdef __NR_mmap2
    {"mmap2", __NR_mmap2},
#endif
#ifdef __NR_munmap
    {"munmap", __NR_munmap},
#endif
#ifdef __NR_mprotect
    {"mprotect", __NR_mprotect},
#endif
#ifdef __NR_madvise
    {"madvise", __NR_madvise},
#endif
#ifdef __NR_mremap
    {"mremap", __NR_mremap},
#endif
#ifdef __NR_brk
    {"brk", __NR_brk},
#endif
#ifdef __NR_exit
    {"exit", __NR_exit},
#endif
#ifdef __NR_exit_group
    {"exit_group", __NR_exit_group},
#endif
#ifdef __NR_rt_sigaction
    {"rt_sigaction", __NR_rt_sigaction},
#endif
#ifdef __NR_rt_sigprocmask
    {"rt_sigprocmask", __NR_rt_sigprocmask},
#endif
#ifdef __NR_rt_sigreturn
    {"rt_sigreturn", __NR_rt_sigreturn},
#endif
#ifdef __NR_sigaltstack
    {"sigaltstack", __NR_sigaltstack},
#endif
#ifdef __NR_clock_gettime
    {"clock_gettime", __NR_clock_gettime},
#endif
#ifdef __NR_clock_gettime64
    {"clock_gettime64", __NR_clock_gettime64},
#endif
#ifdef __NR_clock_nanosleep
    {"clock_nanosleep", __NR_clock_nanosleep},
#endif
#ifdef __NR_clock_nanosleep_time64
    {"clock_nanosleep_time64", __NR_clock_nanosleep_time64},
#endif
#ifdef __NR_prctl
    {"prctl", __NR_prctl},
#endif
#ifdef __NR_set_robust_list
    {"set_robust_list", __NR_set_robust_list},
#endif
#ifdef __NR_set_tid_address
    {"set_tid_address", __NR_set_tid_address},
#endif
#ifdef __NR_rseq
    {"rseq", __NR_rseq},
#endif
#ifdef __NR_gettid
    {"gettid", __NR_gettid},
#endif
#ifdef __NR_getpid
    {"getpid", __NR_getpid},
#endif
#ifdef __NR_tgkill
    {"tgkill", __NR_tgkill},
#endif
#ifdef __NR_sched_yield
    {"sched_yield", __NR_sched_yield},
#endif
#ifdef __NR_sched_getaffinity
    {"sched_getaffinity", __NR_sched_getaffinity},
#endif
#ifdef __NR_getrandom
    {"getrandom", __NR_getrandom},
#endif
#ifdef __NR_wait4
    {"wait4", __NR_wait4},
#endif
#ifdef __NR_lseek
    {"lseek", __NR_lseek},
#endif
#ifdef __NR__llseek
    {"_llseek", __NR__llseek},
#endif
};

// What the kernel would refuse in a seccomp program, or "" when it would take
// it. Knows the instructions such a filter needs (32-bit loads of
// seccomp_data fields, jumps on constants, returns of constants) and calls
// anything else unknown, so that Run never meets it.
std::string Check(std::span<const sock_filter> prog) {
  if (prog.empty() || prog.size() > BPF_MAXINSNS)
    return "length " + std::to_string(prog.size());
  if (BPF_CLASS(prog.back().code) != BPF_RET)
    return "the last instruction is no return";
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    const size_t after =
        prog.size() - pc - 1;  // instructions a jump may skip, plus one
    std::string at = "instruction " + std::to_string(pc) + ": ";
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (in.k % 4 != 0 || in.k >= sizeof(struct seccomp_data)) {
          return at + "load outside seccomp_data or unaligned";
        }
        break;
      case BPF_JMP | BPF_JA:
        if (in.k >= after) return at + "jump past the end";
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_K:
        if (in.jt >= after || in.jf >= after) return at + "jump past the end";
        break;
      case BPF_RET | BPF_K:
        break;
      default:
        return at + "code " + std::to_string(in.code) +
               " unknown to the evaluator";
    }
  }
  return "";
}

// The verdict of a program Check passed for one call.
uint32_t Run(std::span<const sock_filter> prog,
             const struct seccomp_data& data) {
  uint32_t a = 0;
  for (size_t pc = 0;; ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + in.k, sizeof a);
        break;
      case BPF_JMP | BPF_JA:
        pc += in.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += a > in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & in.k) != 0 ? in.jt : in.jf;
        break;
      default:  // BPF_RET | BPF_K
        return in.k;
    }
  }
}

// The AUDIT_ARCH of this executable, worked out from its ELF header rather
// than from the compiler's macros the filter is built from (qemu's user mode
// shows the emulated program as /proc/self/exe).
uint32_t OwnArch() {
  std::ifstream f("/proc/self/exe", std::ios::binary);
  unsigned char h[64] = {};
  f.read(reinterpret_cast<char*>(h), sizeof h);
  if (f.gcount() < 52 || std::memcmp(h, ELFMAG, SELFMAG) != 0) return 0;
  bool wide = h[EI_CLASS] == ELFCLASS64;
  bool little = h[EI_DATA] == ELFDATA2LSB;
  auto field = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v |= uint32_t{h[at + i]} << 8 * (little ? i : n - 1 - i);
    }
    return v;
  };
  uint32_t machine = field(18, 2);
  uint32_t arch = machine;
  if (wide) arch |= __AUDIT_ARCH_64BIT;
  if (little) arch |= __AUDIT_ARCH_LE;
  // MIPS n32 runs 32-bit programs on the 64-bit convention.
  if (machine == EM_MIPS && (field(wide ? 48 : 36, 4) & EF_MIPS_ABI2) != 0) {
    arch |= __AUDIT_ARCH_64BIT | __AUDIT_ARCH_CONVENTION_MIPS64_N32;
  }
  return arch;
}

// The filter's verdict on call `nr` of ABI `arch`.
uint32_t Verdict(uint32_t arch, long nr) {
  struct seccomp_data d {};
  d.arch = arch;
  d.nr = static_cast<int>(nr);
  return Run(sandbox::Filter(), d);
}

#if defined(__x86_64__)
constexpr bool kX32Numbers = true;
#else
constexpr bool kX32Numbers = false;
#endif

// x86-64 tells x32 calls by this bit in the number.
constexpr uint32_t kX32Bit = 0x40000000;

std::set<uint32_t> DeniedNumbers() {
  std::set<uint32_t> out;
  for (const Call& c : kDenied) {
    if (c.nr >= 0) out.insert(static_cast<uint32_t>(c.nr));
  }
  return out;
}

// The filter is checked once, before the verdicts that rely on it.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Check(sandbox::Filter()), "");
    ASSERT_NE(arch_, 0u) << "cannot read this program's ELF header";
  }
  const uint32_t arch_ = OwnArch();
};

TEST_F(Sandbox, DeniesTheListedCallsAndAllowsTheServers) {
  for (const Call& c : kDenied) {
    if (c.nr < 0) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdict(arch_, c.nr), kDeny);
  }
  const std::set<uint32_t> denied = DeniedNumbers();
  for (const Call& c : kServerCalls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(denied.count(static_cast<uint32_t>(c.nr)), 0u)
        << "the test's tables overlap";
    EXPECT_EQ(Verdict(arch_, c.nr), SECCOMP_RET_ALLOW);
  }
}

// A deny list: every number but the listed ones passes, on every table up to
// the highest base (MIPS n32 starts at 6000); beyond, only x86-64's x32 range
// is denied.
TEST_F(Sandbox, DeniesNothingElse) {
  const std::set<uint32_t> denied = DeniedNumbers();
  size_t wrong = 0;
  auto check = [&](uint32_t nr, uint32_t want) {
    uint32_t got = Verdict(arch_, nr);
    if (got != want && ++wrong <= 10)
      ADD_FAILURE() << "number " << nr << ": " << got;
  };
  for (uint32_t nr = 0; nr < 8192; ++nr) {
    check(nr, denied.count(nr) != 0 ? kDeny : SECCOMP_RET_ALLOW);
  }
  for (uint32_t nr :
       {0x3fffffffu, kX32Bit, kX32Bit + 1, 0x7fffffffu, 0xffffffffu}) {
    check(nr, kX32Numbers && nr >= kX32Bit ? kDeny : SECCOMP_RET_ALLOW);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(Sandbox, DeniesEveryCallOfAnotherAbi) {
  const uint32_t kArches[] = {
      AUDIT_ARCH_X86_64,          AUDIT_ARCH_I386,
      AUDIT_ARCH_AARCH64,         AUDIT_ARCH_ARM,
      AUDIT_ARCH_ARMEB,           AUDIT_ARCH_RISCV64,
      AUDIT_ARCH_RISCV32,         AUDIT_ARCH_MIPS,
      AUDIT_ARCH_MIPSEL,          AUDIT_ARCH_MIPS64,
      AUDIT_ARCH_MIPSEL64,        AUDIT_ARCH_MIPS64N32,
      AUDIT_ARCH_MIPSEL64N32,     AUDIT_ARCH_PPC64LE,
      AUDIT_ARCH_S390X,           arch_ ^ __AUDIT_ARCH_LE,
      arch_ ^ __AUDIT_ARCH_64BIT, 0,
  };
  for (uint32_t arch : kArches) {
    if (arch == arch_) continue;
    SCOPED_TRACE(arch);
    for (const Call& c : kServerCalls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Verdict(arch, c.nr), kDeny);
    }
  }
  if (kX32Numbers) {
    for (const Call& c : kServerCalls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Verdict(arch_, kX32Bit | c.nr), kDeny);
    }
  }
}

// In a child that installs the filter: the denied calls fail with EPERM, and
// what a session does on files, pipes and threads still works. The child
// reports on a pipe, one line per failure, "done" at the end.
TEST(SandboxInstalled, DeniesAndServes) {
  test::TempDir dir;
  dir.Write("a", "hello, world");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    std::string out;
    auto fail = [&](const std::string& what, int err) {
      out +=
          what + ": " + std::to_string(err) + " (" + std::strerror(err) + ")\n";
    };
    auto expect = [&](const char* what, int err) {
      if (err != 0) fail(what, err);
    };
    auto expect_denied = [&](const char* what, long rc) {
      int err = errno;
      if (rc != -1 || err != EPERM)
        fail(std::string(what) + " not denied", rc == -1 ? err : 0);
    };
    if (int err = sandbox::Install(); err != 0) {
      // EINVAL is also the kernel's answer to a malformed program: only a
      // kernel that refuses the smallest filter too has none.
      struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
      struct sock_fprog smallest = {1, &allow};
      bool none = err == EINVAL &&
                  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &smallest) != 0;
      out = none ? "skip\n" : "install: " + std::to_string(err) + "\n";
    } else {
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      char* envp[] = {nullptr};
      expect_denied("execve", execve("/bin/true", argv, envp));
      expect_denied("socket", socket(AF_INET, SOCK_STREAM, 0));
      int pair[2];
      expect_denied("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
      // The parent is no tracee of ours: ESRCH where ptrace is allowed.
      errno = 0;
      long traced = ptrace(PTRACE_PEEKDATA, getppid(), nullptr, nullptr);
      if (kPtraceAllowed) {
        if (errno == EPERM)
          fail("ptrace denied in a leak-checked build", errno);
      } else {
        expect_denied("ptrace", traced);
      }

      const std::string a = dir / "a", b = dir / "b", c = dir / "c";
      sys::Fd file;
      expect("open", sys::Open(a, O_RDWR, 0, &file));
      size_t n = 0;
      char buf[64] = {};
      expect("pwrite", sys::Pwrite(file.get(), "HELLO", 5, 0, &n));
      expect("pread", sys::Pread(file.get(), buf, sizeof buf, 0, &n));
      if (std::string(buf, n) != "HELLO, world")
        fail("read back " + std::string(buf, n), 0);
      expect("read", sys::Read(file.get(), buf, sizeof buf, &n));
      sys::Fd from, to;
      expect("pipe", sys::Pipe(&from, &to));
      off_t at = 7;
      expect("splice", sys::Splice(file.get(), &at, to.get(), 5, &n));
      expect("read pipe", sys::Read(from.get(), buf, sizeof buf, &n));
      if (std::string(buf, n) != "world")
        fail("spliced " + std::string(buf, n), 0);
      expect("fchown", sys::Fchown(file.get(), geteuid(), getegid()));
      expect("fchmod", sys::Fchmod(file.get(), 0600));
      expect("ftruncate", sys::Ftruncate(file.get(), 5));
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      expect("futimens", sys::Futimens(file.get(), times));
      expect("rename", sys::Rename(a, b));
      expect("link", sys::Link(b, c));
      expect("symlink", sys::Symlink("b", dir / "s"));
      std::string target;
      expect("readlink", sys::Readlink(dir / "s", &target));
      expect("utimensat", sys::Utimens(c, times));
      struct stat st;
      expect("stat", sys::Stat(c, &st));
      if (st.st_nlink != 2 || st.st_mtime != 1000000000)
        fail("stat of the link", 0);
      expect("lstat", sys::Lstat(dir / "s", &st));
      struct statfs fs;
      expect("statfs", sys::Statfs(dir.path(), &fs));
      expect("mkdir", sys::Mkdir(dir / "d", 0755));
      sys::Fd listing;
      expect("open dir",
             sys::Open(dir.path(), O_RDONLY | O_DIRECTORY, 0, &listing));
      alignas(8) char records[4096];
      expect("getdents",
             sys::Getdents(listing.get(), records, sizeof records, &n));
      if (n == 0) fail("empty listing", 0);
      expect("rmdir", sys::Rmdir(dir / "d"));
      expect("unlink", sys::Unlink(c));
      std::string cwd;
      expect("getcwd", sys::Getcwd(&cwd));
      struct tm tm;
      sys::LocalTime(sys::Now().tv_sec, &tm);
      // Workers start and end as in a session.
      int done = 0;
      std::thread worker([&] { done = 1; });
      worker.join();
      if (done != 1) fail("thread", 0);
      out += "done\n";
    }
    size_t put;
    struct iovec piece = {out.data(), out.size()};
    (void)sys::Writev(report[1], &piece, 1, &put);
    _exit(0);
  }
  close(report[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (got == "skip\n")
    GTEST_SKIP() << "the kernel or the emulator has no seccomp filters";
  EXPECT_EQ(got, "done\n");
}

}  // namespace
}  // namespace stdsftp
