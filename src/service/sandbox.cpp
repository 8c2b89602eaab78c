// SPDX-License-Identifier: MIT
#include "service/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "service/sanitizers.h"

namespace stdsftp::sandbox {
namespace {

// The ABI this is built for, as the kernel names it in seccomp_data.arch.
#if defined(__x86_64__) && defined(__ILP32__)
#error "no sandbox for x32: its calls carry AUDIT_ARCH_X86_64 too"
#elif defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
#if defined(__ARMEB__)
constexpr uint32_t kArch = AUDIT_ARCH_ARMEB;
#else
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#endif
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t kArch = AUDIT_ARCH_RISCV64;
#elif defined(__riscv) && __riscv_xlen == 32
constexpr uint32_t kArch = AUDIT_ARCH_RISCV32;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
#if defined(__MIPSEL__)
constexpr uint32_t kArch = AUDIT_ARCH_MIPSEL;
#else
constexpr uint32_t kArch = AUDIT_ARCH_MIPS;
#endif
#elif defined(__mips__) && _MIPS_SIM == _ABI64
#if defined(__MIPSEL__)
constexpr uint32_t kArch = AUDIT_ARCH_MIPSEL64;
#else
constexpr uint32_t kArch = AUDIT_ARCH_MIPS64;
#endif
#elif defined(__mips__) && _MIPS_SIM == _ABIN32
#if defined(__MIPSEL__)
constexpr uint32_t kArch = AUDIT_ARCH_MIPSEL64N32;
#else
constexpr uint32_t kArch = AUDIT_ARCH_MIPS64N32;
#endif
#else
#error "no sandbox for this architecture: add its AUDIT_ARCH"
#endif

// The calls denied whatever their arguments, each where the target has it.
// Most come whole from systemd's SystemCallFilter= groups (systemd.exec(5);
// `systemd-analyze syscall-filter` lists them), each of which a file server
// does without entirely: @mount, @module, @reboot, @swap, @raw-io, @clock,
// @cpu-emulation, @obsolete, @debug, @keyring and @setuid (it never changes
// its identity). From @privileged come the calls that reach files by handle
// (the way out of a chroot for CAP_DAC_READ_SEARCH), accounting, quotas, host
// names, hang-ups and fanotify; from @process kcmp and the reads and writes of
// other processes' memory. The rest have been denied from the start.
constexpr int kDenied[] = {
// Starting programs.
#ifdef __NR_execve
    __NR_execve,
#endif
#ifdef __NR_execveat
    __NR_execveat,
#endif
// The network, and local sockets to other programs. Some ABIs make every
// socket call through socketcall.
#ifdef __NR_socket
    __NR_socket,
#endif
#ifdef __NR_socketpair
    __NR_socketpair,
#endif
#ifdef __NR_connect
    __NR_connect,
#endif
#ifdef __NR_bind
    __NR_bind,
#endif
#ifdef __NR_listen
    __NR_listen,
#endif
#ifdef __NR_accept
    __NR_accept,
#endif
#ifdef __NR_accept4
    __NR_accept4,
#endif
#ifdef __NR_socketcall
    __NR_socketcall,
#endif
// @mount, and namespaces: clone's flags are judged below.
#ifdef __NR_mount
    __NR_mount,
#endif
#ifdef __NR_umount
    __NR_umount,
#endif
#ifdef __NR_umount2
    __NR_umount2,
#endif
#ifdef __NR_pivot_root
    __NR_pivot_root,
#endif
#ifdef __NR_chroot
    __NR_chroot,
#endif
#ifdef __NR_fsopen
    __NR_fsopen,
#endif
#ifdef __NR_fsconfig
    __NR_fsconfig,
#endif
#ifdef __NR_fsmount
    __NR_fsmount,
#endif
#ifdef __NR_fspick
    __NR_fspick,
#endif
#ifdef __NR_move_mount
    __NR_move_mount,
#endif
#ifdef __NR_open_tree
    __NR_open_tree,
#endif
#ifdef __NR_open_tree_attr
    __NR_open_tree_attr,
#endif
#ifdef __NR_mount_setattr
    __NR_mount_setattr,
#endif
#ifdef __NR_unshare
    __NR_unshare,
#endif
#ifdef __NR_setns
    __NR_setns,
#endif
// @module, @reboot and @swap.
#ifdef __NR_init_module
    __NR_init_module,
#endif
#ifdef __NR_finit_module
    __NR_finit_module,
#endif
#ifdef __NR_delete_module
    __NR_delete_module,
#endif
#ifdef __NR_kexec_load
    __NR_kexec_load,
#endif
#ifdef __NR_kexec_file_load
    __NR_kexec_file_load,
#endif
#ifdef __NR_reboot
    __NR_reboot,
#endif
#ifdef __NR_swapon
    __NR_swapon,
#endif
#ifdef __NR_swapoff
    __NR_swapoff,
#endif
// @raw-io, @clock and @cpu-emulation.
#ifdef __NR_ioperm
    __NR_ioperm,
#endif
#ifdef __NR_iopl
    __NR_iopl,
#endif
#ifdef __NR_pciconfig_iobase
    __NR_pciconfig_iobase,
#endif
#ifdef __NR_pciconfig_read
    __NR_pciconfig_read,
#endif
#ifdef __NR_pciconfig_write
    __NR_pciconfig_write,
#endif
#ifdef __NR_s390_pci_mmio_read
    __NR_s390_pci_mmio_read,
#endif
#ifdef __NR_s390_pci_mmio_write
    __NR_s390_pci_mmio_write,
#endif
#ifdef __NR_adjtimex
    __NR_adjtimex,
#endif
#ifdef __NR_clock_adjtime
    __NR_clock_adjtime,
#endif
#ifdef __NR_clock_adjtime64
    __NR_clock_adjtime64,
#endif
#ifdef __NR_clock_settime
    __NR_clock_settime,
#endif
#ifdef __NR_clock_settime64
    __NR_clock_settime64,
#endif
#ifdef __NR_settimeofday
    __NR_settimeofday,
#endif
#ifdef __NR_modify_ldt
    __NR_modify_ldt,
#endif
#ifdef __NR_subpage_prot
    __NR_subpage_prot,
#endif
#ifdef __NR_switch_endian
    __NR_switch_endian,
#endif
#ifdef __NR_vm86
    __NR_vm86,
#endif
#ifdef __NR_vm86old
    __NR_vm86old,
#endif
// @obsolete.
#ifdef __NR__sysctl
    __NR__sysctl,
#endif
#ifdef __NR_afs_syscall
    __NR_afs_syscall,
#endif
#ifdef __NR_bdflush
    __NR_bdflush,
#endif
#ifdef __NR_break
    __NR_break,
#endif
#ifdef __NR_create_module
    __NR_create_module,
#endif
#ifdef __NR_ftime
    __NR_ftime,
#endif
#ifdef __NR_get_kernel_syms
    __NR_get_kernel_syms,
#endif
#ifdef __NR_getpmsg
    __NR_getpmsg,
#endif
#ifdef __NR_gtty
    __NR_gtty,
#endif
#ifdef __NR_idle
    __NR_idle,
#endif
#ifdef __NR_lock
    __NR_lock,
#endif
#ifdef __NR_mpx
    __NR_mpx,
#endif
#ifdef __NR_prof
    __NR_prof,
#endif
#ifdef __NR_profil
    __NR_profil,
#endif
#ifdef __NR_putpmsg
    __NR_putpmsg,
#endif
#ifdef __NR_query_module
    __NR_query_module,
#endif
#ifdef __NR_security
    __NR_security,
#endif
#ifdef __NR_sgetmask
    __NR_sgetmask,
#endif
#ifdef __NR_ssetmask
    __NR_ssetmask,
#endif
#ifdef __NR_stime
    __NR_stime,
#endif
#ifdef __NR_stty
    __NR_stty,
#endif
#ifdef __NR_sysfs
    __NR_sysfs,
#endif
#ifdef __NR_tuxcall
    __NR_tuxcall,
#endif
#ifdef __NR_ulimit
    __NR_ulimit,
#endif
#ifdef __NR_uselib
    __NR_uselib,
#endif
#ifdef __NR_ustat
    __NR_ustat,
#endif
#ifdef __NR_vserver
    __NR_vserver,
#endif
// @debug, with kcmp and other processes' memory from @process.
#if defined(__NR_ptrace) && !STDSFTP_ADDRESS_SANITIZER
    __NR_ptrace,
#endif
#ifdef __NR_lookup_dcookie
    __NR_lookup_dcookie,
#endif
#ifdef __NR_perf_event_open
    __NR_perf_event_open,
#endif
#ifdef __NR_pidfd_getfd
    __NR_pidfd_getfd,
#endif
#ifdef __NR_rtas
    __NR_rtas,
#endif
#ifdef __NR_s390_runtime_instr
    __NR_s390_runtime_instr,
#endif
#ifdef __NR_sys_debug_setcontext
    __NR_sys_debug_setcontext,
#endif
#ifdef __NR_kcmp
    __NR_kcmp,
#endif
#ifdef __NR_process_vm_readv
    __NR_process_vm_readv,
#endif
#ifdef __NR_process_vm_writev
    __NR_process_vm_writev,
#endif
// @keyring and @setuid, with the file-system identity of @privileged.
#ifdef __NR_add_key
    __NR_add_key,
#endif
#ifdef __NR_keyctl
    __NR_keyctl,
#endif
#ifdef __NR_request_key
    __NR_request_key,
#endif
#ifdef __NR_setuid
    __NR_setuid,
#endif
#ifdef __NR_setuid32
    __NR_setuid32,
#endif
#ifdef __NR_setgid
    __NR_setgid,
#endif
#ifdef __NR_setgid32
    __NR_setgid32,
#endif
#ifdef __NR_setreuid
    __NR_setreuid,
#endif
#ifdef __NR_setreuid32
    __NR_setreuid32,
#endif
#ifdef __NR_setregid
    __NR_setregid,
#endif
#ifdef __NR_setregid32
    __NR_setregid32,
#endif
#ifdef __NR_setresuid
    __NR_setresuid,
#endif
#ifdef __NR_setresuid32
    __NR_setresuid32,
#endif
#ifdef __NR_setresgid
    __NR_setresgid,
#endif
#ifdef __NR_setresgid32
    __NR_setresgid32,
#endif
#ifdef __NR_setgroups
    __NR_setgroups,
#endif
#ifdef __NR_setgroups32
    __NR_setgroups32,
#endif
#ifdef __NR_setfsuid
    __NR_setfsuid,
#endif
#ifdef __NR_setfsuid32
    __NR_setfsuid32,
#endif
#ifdef __NR_setfsgid
    __NR_setfsgid,
#endif
#ifdef __NR_setfsgid32
    __NR_setfsgid32,
#endif
// From @privileged.
#ifdef __NR_open_by_handle_at
    __NR_open_by_handle_at,
#endif
#ifdef __NR_name_to_handle_at
    __NR_name_to_handle_at,
#endif
#ifdef __NR_acct
    __NR_acct,
#endif
#ifdef __NR_quotactl
    __NR_quotactl,
#endif
#ifdef __NR_quotactl_fd
    __NR_quotactl_fd,
#endif
#ifdef __NR_sethostname
    __NR_sethostname,
#endif
#ifdef __NR_setdomainname
    __NR_setdomainname,
#endif
#ifdef __NR_vhangup
    __NR_vhangup,
#endif
#ifdef __NR_fanotify_init
    __NR_fanotify_init,
#endif
#ifdef __NR_nfsservctl
    __NR_nfsservctl,
#endif
// Signals to other processes. tgkill, with which the C library's raise and
// abort signal the process itself, is judged by its arguments below.
#ifdef __NR_kill
    __NR_kill,
#endif
#ifdef __NR_tkill
    __NR_tkill,
#endif
#ifdef __NR_rt_sigqueueinfo
    __NR_rt_sigqueueinfo,
#endif
#ifdef __NR_rt_tgsigqueueinfo
    __NR_rt_tgsigqueueinfo,
#endif
#ifdef __NR_pidfd_open
    __NR_pidfd_open,
#endif
#ifdef __NR_pidfd_send_signal
    __NR_pidfd_send_signal,
#endif
// The kernel's own machinery, and files with no path.
#ifdef __NR_bpf
    __NR_bpf,
#endif
#ifdef __NR_userfaultfd
    __NR_userfaultfd,
#endif
#ifdef __NR_io_uring_setup
    __NR_io_uring_setup,
#endif
#ifdef __NR_personality
    __NR_personality,
#endif
#ifdef __NR_memfd_create
    __NR_memfd_create,
#endif
};

// clone's flags that make a namespace, all in its low word. CLONE_NEWTIME is
// no flag of clone's: there its bit belongs to the exit signal, and only
// clone3 and unshare, both refused, take it.
constexpr uint32_t kNewNamespace = CLONE_NEWNS | CLONE_NEWCGROUP |
                                   CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                   CLONE_NEWPID | CLONE_NEWNET;

// ioctl requests that type into a terminal or drive the console, or make
// another process the owner of a socket, whom the kernel then signals. The
// kernel takes the request as 32 bits, so only the low word is compared.
constexpr uint32_t kDeniedIoctls[] = {TIOCSTI, TIOCLINUX, FIOSETOWN, SIOCSPGRP};

// fcntl commands that make another process the owner of a descriptor, whom
// the kernel then signals (SIGIO, or any signal F_SETSIG names) as the file
// becomes ready: a way around the rules on signals. MIPS numbers them apart.
constexpr uint32_t kDeniedFcntls[] = {F_SETOWN, F_SETOWN_EX};

// The file types mknod and mknodat must not make. The kernel takes the mode
// as 16 bits, and the type bits are the same on every Linux architecture.
static_assert(S_IFMT == 0170000 && S_IFCHR == 0020000 && S_IFBLK == 0060000);

constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// clone3 passes its flags in memory the filter cannot read. ENOSYS, unlike a
// denial, makes the C library start its threads with clone instead.
constexpr uint32_t kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// The low word of argument `n`, wherever the byte order puts it. The kernel
// takes pids, flags, requests and modes as 32 bits or fewer, so the low word
// is all of what it reads.
constexpr uint32_t LowWord(size_t n) {
  return static_cast<uint32_t>(
      offsetof(struct seccomp_data, args) + n * sizeof(uint64_t) +
      (std::endian::native == std::endian::big ? 4 : 0));
}

#if defined(__x86_64__)
constexpr size_t kAbiChecks = 1;  // the x32 bit
#else
constexpr size_t kAbiChecks = 0;
#endif
#ifdef __NR_clone3
constexpr size_t kClone3 = 1;
#else
constexpr size_t kClone3 = 0;
#endif
#ifdef __NR_mknod
constexpr size_t kMknod = 1;
#else
constexpr size_t kMknod = 0;
#endif
#ifdef __NR_fcntl64
constexpr size_t kFcntl64 = 1;
#else
constexpr size_t kFcntl64 = 0;
#endif

// The program, in this order: the arch check and loading the number (4), the
// ABI checks, one jump per denied call, the jumps for clone3, clone, ioctl,
// fcntl (and fcntl64), prlimit64, setpriority, tgkill, mknod and mknodat and
// the ALLOW of every other call (9); then the rules of clone (2), ioctl,
// fcntl, prlimit64 (3), setpriority (5), tgkill (2), mknod (2) and mknodat
// (4), and the three returns the jumps lead to.
constexpr size_t kCloneRule =
    4 + kAbiChecks + std::size(kDenied) + kClone3 + kFcntl64 + kMknod + 8;
constexpr size_t kIoctlRule = kCloneRule + 2;
constexpr size_t kFcntlRule = kIoctlRule + 1 + std::size(kDeniedIoctls);
constexpr size_t kPrlimitRule = kFcntlRule + 1 + std::size(kDeniedFcntls);
constexpr size_t kSetpriorityRule = kPrlimitRule + 3;
constexpr size_t kTgkillRule = kSetpriorityRule + 5;
constexpr size_t kMknodRule = kTgkillRule + 2;
constexpr size_t kMknodatRule = kMknodRule + 2 * kMknod;
constexpr size_t kDeviceCheck = kMknodatRule + 1;
constexpr size_t kAllow = kMknodatRule + 4;
constexpr size_t kNoSysAt = kAllow + 1;
constexpr size_t kDenyAt = kNoSysAt + 1;
constexpr size_t kLength = kDenyAt + 1;
static_assert(kLength <= std::tuple_size_v<decltype(Program::code)>,
              "every jump fits in 8 bits");

constexpr sock_filter Statement(uint16_t code, uint32_t k) {
  return sock_filter{code, 0, 0, k};
}

// Instruction `at`: a jump to `to` when the condition holds, else to
// `otherwise`, by default the next instruction.
constexpr sock_filter JumpTo(uint16_t condition, uint32_t k, size_t at,
                             size_t to, size_t otherwise = 0) {
  if (otherwise == 0) otherwise = at + 1;
  return sock_filter{static_cast<uint16_t>(BPF_JMP | condition | BPF_K),
                     static_cast<uint8_t>(to - (at + 1)),
                     static_cast<uint8_t>(otherwise - (at + 1)), k};
}

constexpr Program Build(uint32_t self, bool signals_scoped) {
  Program prog{};
  auto& p = prog.code;
  size_t at = 0;
  auto put = [&](sock_filter s) { p[at++] = s; };
  auto jump = [&](uint16_t condition, uint32_t k, size_t to,
                  size_t otherwise = 0) {
    put(JumpTo(condition, k, at, to, otherwise));
  };
  auto load = [&](uint32_t offset) {
    put(Statement(BPF_LD | BPF_W | BPF_ABS, offset));
  };
  // Denies where the loaded word is one of `values`, else allows.
  auto deny_any = [&](std::span<const uint32_t> values) {
    for (size_t i = 0; i < values.size(); ++i) {
      jump(BPF_JEQ, values[i], kDenyAt, i + 1 < values.size() ? 0 : kAllow);
    }
  };
  // Allows the loaded pid where it is 0, the caller, or `self`; denies it
  // otherwise.
  auto own_pid = [&] {
    jump(BPF_JEQ, 0, kAllow);
    jump(BPF_JEQ, self, kAllow, kDenyAt);
  };
  load(offsetof(struct seccomp_data, arch));
  put(sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kArch});
  put(Statement(BPF_RET | BPF_K, kDeny));
  load(offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
  // x32 calls come with AUDIT_ARCH_X86_64 as well, told apart by this bit.
  jump(BPF_JGE, __X32_SYSCALL_BIT, kDenyAt);
#endif
  for (int nr : kDenied) jump(BPF_JEQ, static_cast<uint32_t>(nr), kDenyAt);
#ifdef __NR_clone3
  jump(BPF_JEQ, __NR_clone3, kNoSysAt);
#endif
  jump(BPF_JEQ, __NR_clone, kCloneRule);
  jump(BPF_JEQ, __NR_ioctl, kIoctlRule);
  jump(BPF_JEQ, __NR_fcntl, kFcntlRule);
#ifdef __NR_fcntl64
  jump(BPF_JEQ, __NR_fcntl64, kFcntlRule);
#endif
  jump(BPF_JEQ, __NR_prlimit64, kPrlimitRule);
  jump(BPF_JEQ, __NR_setpriority, kSetpriorityRule);
  // A domain that scopes signals refuses those to other processes itself.
  jump(BPF_JEQ, __NR_tgkill, signals_scoped ? kAllow : kTgkillRule);
#ifdef __NR_mknod
  jump(BPF_JEQ, __NR_mknod, kMknodRule);
#endif
  jump(BPF_JEQ, __NR_mknodat, kMknodatRule);
  put(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // clone: its first argument is the flags on every target built for.
  load(LowWord(0));
  jump(BPF_JSET, kNewNamespace, kDenyAt, kAllow);
  // ioctl: the request is the second argument.
  load(LowWord(1));
  deny_any(kDeniedIoctls);
  // fcntl: the command is the second argument.
  load(LowWord(1));
  deny_any(kDeniedFcntls);
  // prlimit64(pid, ...): 0 is the caller.
  load(LowWord(0));
  own_pid();
  // setpriority(which, who, ...): a process, 0 being the caller. A process
  // group or a user would take in other processes.
  load(LowWord(0));
  jump(BPF_JEQ, PRIO_PROCESS, at + 1, kDenyAt);
  load(LowWord(1));
  own_pid();
  // tgkill(tgid, tid, sig): the thread group is the server's.
  load(LowWord(0));
  jump(BPF_JEQ, self, kAllow, kDenyAt);
#ifdef __NR_mknod
  // mknod(path, mode, dev), then mknodat(dirfd, path, mode, dev).
  load(LowWord(1));
  put(Statement(BPF_JMP | BPF_JA,
                static_cast<uint32_t>(kDeviceCheck - (at + 1))));
#endif
  load(LowWord(2));
  put(Statement(BPF_ALU | BPF_AND | BPF_K, S_IFMT));
  jump(BPF_JEQ, S_IFCHR, kDenyAt);
  jump(BPF_JEQ, S_IFBLK, kDenyAt, kAllow);
  put(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  put(Statement(BPF_RET | BPF_K, kNoSys));
  put(Statement(BPF_RET | BPF_K, kDeny));
  // A layout the constants above got wrong fails to compile.
  if (at != kLength) throw "the program's length is not kLength";
  prog.length = at;
  return prog;
}

// Built once at compile time, so that a layout the constants got wrong stops
// the build.
[[maybe_unused]] constexpr Program kChecked = Build(1, false);

// Landlock's interface as far as it is used here, the kernel's values: older
// C library headers lack the later fields. The ruleset's attributes are
// three 64-bit words on every target; a kernel of an older ABI takes the
// longer struct as long as what it does not know is zero.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
// A path-beneath rule, packed as the kernel lays it out: 12 bytes.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
static_assert(sizeof(PathBeneathAttr) == 12);
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr uint64_t kAccessFsRefer = 1ULL << 13;           // ABI 2
constexpr uint64_t kAccessNetBindTcp = 1ULL << 0;         // ABI 4
constexpr uint64_t kAccessNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

}  // namespace

Program Filter(pid_t self, bool signals_scoped) {
  return Build(static_cast<uint32_t>(self), signals_scoped);
}

int LandlockAbi() {
#ifdef __NR_landlock_create_ruleset
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0,
                       kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
#else
  return 0;
#endif
}

int EnterDomain(int abi) {
#if defined(__NR_landlock_create_ruleset) && \
    defined(__NR_landlock_restrict_self) && defined(__NR_landlock_add_rule)
  // An ABI 1 domain refuses every move between directories, whatever its
  // rules.
  if (abi < 2) return EOPNOTSUPP;
  RulesetAttr attr{};
  if (abi >= 4) {
    // No access to files is handled, so every path is served as before. TCP,
    // which the filter leaves no socket for, makes the ruleset one the kernel
    // takes before ABI 6.
    attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
    if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  } else {
    // Before ABI 4 a ruleset must handle some file access: moving files
    // between directories, granted beneath the root below, is the one whose
    // handling takes nothing away.
    attr.handled_access_fs = kAccessFsRefer;
  }
  long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0U);
  if (fd < 0) return errno;
  const int ruleset = static_cast<int>(fd);
  int err = 0;
  if (abi < 4) {
    // The process's root: in a chroot, the chroot, beneath which is all the
    // session can name.
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      err = errno;
    } else {
      PathBeneathAttr rule{kAccessFsRefer, root};
      if (::syscall(__NR_landlock_add_rule, ruleset, kRulePathBeneath, &rule,
                    0U) != 0) {
        err = errno;
      }
      ::close(root);
    }
  }
  if (err == 0 && ::syscall(__NR_landlock_restrict_self, ruleset, 0U) != 0) {
    err = errno;
  }
  ::close(ruleset);
  return err;
#else
  (void)abi;
  return EOPNOTSUPP;
#endif
}

int Install(int abi) {
  // Without no_new_privs the kernel installs a filter, or enters a Landlock
  // domain, for CAP_SYS_ADMIN only.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) return errno;
  // The domain only adds to the filter, where the kernel can scope: without
  // it the session is confined as on an older kernel, so a kernel that will
  // not nest one more domain stops nothing but the scoping of signals, which
  // the filter then takes on.
  const bool signals_scoped = EnterDomain(abi) == 0 && abi >= 6;
  const Program filter = Filter(::getpid(), signals_scoped);
  struct sock_fprog program = {static_cast<unsigned short>(filter.length),
                               const_cast<sock_filter*>(filter.code.data())};
  if (::prctl(PR_SET_SECCOMP, static_cast<unsigned long>(SECCOMP_MODE_FILTER),
              &program) != 0) {
    return errno;
  }
  return 0;
}

int Install() { return Install(LandlockAbi()); }

}  // namespace stdsftp::sandbox
