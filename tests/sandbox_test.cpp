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
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/sys.h"
#include "sftp_client.h"

namespace stdsftp {
namespace {

// LeakSanitizer stops the threads with ptrace at exit, so an ASan build keeps
// it allowed.
constexpr bool kPtraceAllowed = kAddressSanitizer;

// A seccomp verdict keeps its action in the upper 16 bits and, for SECCOMP_RET_ERRNO, the errno in
// the lower 16. The caller then gets -1 with EPERM and the call is not made. The tests compare the
// whole word, so a filter that refused with another errno, or killed the process, would fail them
// as well.
constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
// Expected for clone3 alone. Its flags lie in memory behind a pointer, where a seccomp filter
// cannot look, so it can't be judged by them. ENOSYS, unlike EPERM, makes glibc fall back to
// clone, whose flags are a plain argument.
constexpr uint32_t kNoSys = SECCOMP_RET_ERRNO | ENOSYS;

// One row of the tables below. Each row sits under its own #ifdef because the set of call numbers
// differs from one architecture to the next.
struct Call {
  const char* name;
  // Signed, so that a row can hold -1 for "not expected to be denied in this build", as ptrace
  // does under AddressSanitizer. Users of kDenied must leave such rows out before turning the
  // number into an unsigned one.
  long nr;
};

// What the filter must deny whatever the arguments, where the target has it:
// systemd's @mount, @module, @reboot, @swap, @raw-io, @clock, @cpu-emulation,
// @obsolete, @debug, @keyring and @setuid, part of @privileged and of
// @process, and more.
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
    {"socketcall", __NR_socketcall},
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
#ifdef __NR_fsopen
    {"fsopen", __NR_fsopen},
#endif
#ifdef __NR_fsconfig
    {"fsconfig", __NR_fsconfig},
#endif
#ifdef __NR_fsmount
    {"fsmount", __NR_fsmount},
#endif
#ifdef __NR_fspick
    {"fspick", __NR_fspick},
#endif
#ifdef __NR_move_mount
    {"move_mount", __NR_move_mount},
#endif
#ifdef __NR_open_tree
    {"open_tree", __NR_open_tree},
#endif
#ifdef __NR_open_tree_attr
    {"open_tree_attr", __NR_open_tree_attr},
#endif
#ifdef __NR_mount_setattr
    {"mount_setattr", __NR_mount_setattr},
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
#ifdef __NR_reboot
    {"reboot", __NR_reboot},
#endif
#ifdef __NR_swapon
    {"swapon", __NR_swapon},
#endif
#ifdef __NR_swapoff
    {"swapoff", __NR_swapoff},
#endif
#ifdef __NR_ioperm
    {"ioperm", __NR_ioperm},
#endif
#ifdef __NR_iopl
    {"iopl", __NR_iopl},
#endif
#ifdef __NR_pciconfig_iobase
    {"pciconfig_iobase", __NR_pciconfig_iobase},
#endif
#ifdef __NR_pciconfig_read
    {"pciconfig_read", __NR_pciconfig_read},
#endif
#ifdef __NR_pciconfig_write
    {"pciconfig_write", __NR_pciconfig_write},
#endif
#ifdef __NR_s390_pci_mmio_read
    {"s390_pci_mmio_read", __NR_s390_pci_mmio_read},
#endif
#ifdef __NR_s390_pci_mmio_write
    {"s390_pci_mmio_write", __NR_s390_pci_mmio_write},
#endif
#ifdef __NR_adjtimex
    {"adjtimex", __NR_adjtimex},
#endif
#ifdef __NR_clock_adjtime
    {"clock_adjtime", __NR_clock_adjtime},
#endif
#ifdef __NR_clock_adjtime64
    {"clock_adjtime64", __NR_clock_adjtime64},
#endif
#ifdef __NR_clock_settime
    {"clock_settime", __NR_clock_settime},
#endif
#ifdef __NR_clock_settime64
    {"clock_settime64", __NR_clock_settime64},
#endif
#ifdef __NR_settimeofday
    {"settimeofday", __NR_settimeofday},
#endif
#ifdef __NR_modify_ldt
    {"modify_ldt", __NR_modify_ldt},
#endif
#ifdef __NR_subpage_prot
    {"subpage_prot", __NR_subpage_prot},
#endif
#ifdef __NR_switch_endian
    {"switch_endian", __NR_switch_endian},
#endif
#ifdef __NR_vm86
    {"vm86", __NR_vm86},
#endif
#ifdef __NR_vm86old
    {"vm86old", __NR_vm86old},
#endif
#ifdef __NR__sysctl
    {"_sysctl", __NR__sysctl},
#endif
#ifdef __NR_afs_syscall
    {"afs_syscall", __NR_afs_syscall},
#endif
#ifdef __NR_bdflush
    {"bdflush", __NR_bdflush},
#endif
#ifdef __NR_break
    {"break", __NR_break},
#endif
#ifdef __NR_create_module
    {"create_module", __NR_create_module},
#endif
#ifdef __NR_ftime
    {"ftime", __NR_ftime},
#endif
#ifdef __NR_get_kernel_syms
    {"get_kernel_syms", __NR_get_kernel_syms},
#endif
#ifdef __NR_getpmsg
    {"getpmsg", __NR_getpmsg},
#endif
#ifdef __NR_gtty
    {"gtty", __NR_gtty},
#endif
#ifdef __NR_idle
    {"idle", __NR_idle},
#endif
#ifdef __NR_lock
    {"lock", __NR_lock},
#endif
#ifdef __NR_mpx
    {"mpx", __NR_mpx},
#endif
#ifdef __NR_prof
    {"prof", __NR_prof},
#endif
#ifdef __NR_profil
    {"profil", __NR_profil},
#endif
#ifdef __NR_putpmsg
    {"putpmsg", __NR_putpmsg},
#endif
#ifdef __NR_query_module
    {"query_module", __NR_query_module},
#endif
#ifdef __NR_security
    {"security", __NR_security},
#endif
#ifdef __NR_sgetmask
    {"sgetmask", __NR_sgetmask},
#endif
#ifdef __NR_ssetmask
    {"ssetmask", __NR_ssetmask},
#endif
#ifdef __NR_stime
    {"stime", __NR_stime},
#endif
#ifdef __NR_stty
    {"stty", __NR_stty},
#endif
#ifdef __NR_sysfs
    {"sysfs", __NR_sysfs},
#endif
#ifdef __NR_tuxcall
    {"tuxcall", __NR_tuxcall},
#endif
#ifdef __NR_ulimit
    {"ulimit", __NR_ulimit},
#endif
#ifdef __NR_uselib
    {"uselib", __NR_uselib},
#endif
#ifdef __NR_ustat
    {"ustat", __NR_ustat},
#endif
#ifdef __NR_vserver
    {"vserver", __NR_vserver},
#endif
#ifdef __NR_ptrace
    {"ptrace", kPtraceAllowed ? -1 : __NR_ptrace},
#endif
#ifdef __NR_lookup_dcookie
    {"lookup_dcookie", __NR_lookup_dcookie},
#endif
#ifdef __NR_perf_event_open
    {"perf_event_open", __NR_perf_event_open},
#endif
#ifdef __NR_pidfd_getfd
    {"pidfd_getfd", __NR_pidfd_getfd},
#endif
#ifdef __NR_rtas
    {"rtas", __NR_rtas},
#endif
#ifdef __NR_s390_runtime_instr
    {"s390_runtime_instr", __NR_s390_runtime_instr},
#endif
#ifdef __NR_sys_debug_setcontext
    {"sys_debug_setcontext", __NR_sys_debug_setcontext},
#endif
#ifdef __NR_kcmp
    {"kcmp", __NR_kcmp},
#endif
#ifdef __NR_process_vm_readv
    {"process_vm_readv", __NR_process_vm_readv},
#endif
#ifdef __NR_process_vm_writev
    {"process_vm_writev", __NR_process_vm_writev},
#endif
#ifdef __NR_add_key
    {"add_key", __NR_add_key},
#endif
#ifdef __NR_keyctl
    {"keyctl", __NR_keyctl},
#endif
#ifdef __NR_request_key
    {"request_key", __NR_request_key},
#endif
#ifdef __NR_setuid
    {"setuid", __NR_setuid},
#endif
#ifdef __NR_setuid32
    {"setuid32", __NR_setuid32},
#endif
#ifdef __NR_setgid
    {"setgid", __NR_setgid},
#endif
#ifdef __NR_setgid32
    {"setgid32", __NR_setgid32},
#endif
#ifdef __NR_setreuid
    {"setreuid", __NR_setreuid},
#endif
#ifdef __NR_setreuid32
    {"setreuid32", __NR_setreuid32},
#endif
#ifdef __NR_setregid
    {"setregid", __NR_setregid},
#endif
#ifdef __NR_setregid32
    {"setregid32", __NR_setregid32},
#endif
#ifdef __NR_setresuid
    {"setresuid", __NR_setresuid},
#endif
#ifdef __NR_setresuid32
    {"setresuid32", __NR_setresuid32},
#endif
#ifdef __NR_setresgid
    {"setresgid", __NR_setresgid},
#endif
#ifdef __NR_setresgid32
    {"setresgid32", __NR_setresgid32},
#endif
#ifdef __NR_setgroups
    {"setgroups", __NR_setgroups},
#endif
#ifdef __NR_setgroups32
    {"setgroups32", __NR_setgroups32},
#endif
#ifdef __NR_setfsuid
    {"setfsuid", __NR_setfsuid},
#endif
#ifdef __NR_setfsuid32
    {"setfsuid32", __NR_setfsuid32},
#endif
#ifdef __NR_setfsgid
    {"setfsgid", __NR_setfsgid},
#endif
#ifdef __NR_setfsgid32
    {"setfsgid32", __NR_setfsgid32},
#endif
#ifdef __NR_open_by_handle_at
    {"open_by_handle_at", __NR_open_by_handle_at},
#endif
#ifdef __NR_name_to_handle_at
    {"name_to_handle_at", __NR_name_to_handle_at},
#endif
#ifdef __NR_acct
    {"acct", __NR_acct},
#endif
#ifdef __NR_quotactl
    {"quotactl", __NR_quotactl},
#endif
#ifdef __NR_quotactl_fd
    {"quotactl_fd", __NR_quotactl_fd},
#endif
#ifdef __NR_sethostname
    {"sethostname", __NR_sethostname},
#endif
#ifdef __NR_setdomainname
    {"setdomainname", __NR_setdomainname},
#endif
#ifdef __NR_vhangup
    {"vhangup", __NR_vhangup},
#endif
#ifdef __NR_fanotify_init
    {"fanotify_init", __NR_fanotify_init},
#endif
#ifdef __NR_nfsservctl
    {"nfsservctl", __NR_nfsservctl},
#endif
#ifdef __NR_kill
    {"kill", __NR_kill},
#endif
#ifdef __NR_tkill
    {"tkill", __NR_tkill},
#endif
#ifdef __NR_rt_sigqueueinfo
    {"rt_sigqueueinfo", __NR_rt_sigqueueinfo},
#endif
#ifdef __NR_rt_tgsigqueueinfo
    {"rt_tgsigqueueinfo", __NR_rt_tgsigqueueinfo},
#endif
#ifdef __NR_pidfd_open
    {"pidfd_open", __NR_pidfd_open},
#endif
#ifdef __NR_pidfd_send_signal
    {"pidfd_send_signal", __NR_pidfd_send_signal},
#endif
#ifdef __NR_bpf
    {"bpf", __NR_bpf},
#endif
#ifdef __NR_userfaultfd
    {"userfaultfd", __NR_userfaultfd},
#endif
#ifdef __NR_io_uring_setup
    {"io_uring_setup", __NR_io_uring_setup},
#endif
#ifdef __NR_personality
    {"personality", __NR_personality},
#endif
#ifdef __NR_memfd_create
    {"memfd_create", __NR_memfd_create},
#endif
};

// Calls the server, its C library and the sanitizer runtimes make, under the
// names of each architecture's table; those judged by which process they
// name (tgkill, prlimit64, setpriority) have a table of their own below.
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
// seccomp_data fields, masks and jumps on constants, returns of constants)
// and calls
// anything else unknown, so that Run never meets it.
std::string Check(std::span<const sock_filter> prog) {
  // This must come first: prog.back() below is undefined on an empty span. The kernel refuses the
  // same two cases, a program of no instructions and one longer than BPF_MAXINSNS.
  if (prog.empty() || prog.size() > BPF_MAXINSNS)
    return "length " + std::to_string(prog.size());
  // Jumps in classic BPF only go forward, so with every jump in bounds and a return at the end,
  // each path through the program reaches a return. Run's loop has no bound of its own and depends
  // on this.
  if (BPF_CLASS(prog.back().code) != BPF_RET)
    return "the last instruction is no return";
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    // A jump's offset counts from the next instruction. At pc 4 of a 10-instruction program this
    // is 5: offsets 0 to 4 land on instructions 5 to 9, and 5 would land past the end, hence the
    // >= in the tests below. It can't wrap, as pc is less than the size.
    const size_t after =
        prog.size() - pc - 1;  // instructions a jump may skip, plus one
    std::string at = "instruction " + std::to_string(pc) + ": ";
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // Loads are of aligned 32-bit words within the 64 bytes of seccomp_data, so offset 60 is
        // the last one accepted and 64 is refused. A 64-bit argument therefore takes two loads,
        // one for each half.
        if (in.k % 4 != 0 || in.k >= sizeof(struct seccomp_data)) {
          return at + "load outside seccomp_data or unaligned";
        }
        break;
      case BPF_JMP | BPF_JA:
        // This jump alone takes its offset from the 32-bit k. It is compared with what is left
        // rather than added to pc, so a huge k can't wrap round to a valid place on a 32-bit
        // target.
        if (in.k >= after) return at + "jump past the end";
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_K:
        // Both branches must stay inside the program, whichever one a given call would take,
        // because the outcome depends on data not known here.
        if (in.jt >= after || in.jf >= after) return at + "jump past the end";
        break;
      case BPF_RET | BPF_K:
      case BPF_ALU | BPF_AND | BPF_K:
        break;
      // The codes accepted above must stay the same as those Run handles. Run takes whatever it
      // has no case for as a return of k, so an instruction added here but not there would
      // silently end the program with a wrong verdict.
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
  // The accumulator, the one register these programs use. It starts at zero, as the kernel's does.
  uint32_t a = 0;
  // There is no end condition: the loop stops at a return, which Check has shown to lie on every
  // path. Each turn moves pc on by at least one, so it also can't run for ever.
  for (size_t pc = 0;; ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // The word is copied in this machine's own byte order, as the kernel presents it to a
        // filter. The low half of a 64-bit argument is thus at its first four bytes on a
        // little-endian target and at its last four on a big-endian one, and a filter that picks
        // the wrong half fails here as it would in the kernel.
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + in.k, sizeof a);
        break;
      case BPF_JMP | BPF_JA:
        // The loop's own ++pc adds the remaining one, so an offset of 0 goes to the next
        // instruction. With k = 2 at pc 3, pc becomes 5 here and 6 at the next turn, which skips
        // instructions 4 and 5.
        pc += in.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        // Both sides are unsigned, as in the kernel: a call number of -1 compares as 0xffffffff,
        // above all others, not below zero.
        pc += a > in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        // Taken when at least one bit of the mask is set, not only when all are: with k = 6 and a
        // = 4 the jt branch is followed.
        pc += (a & in.k) != 0 ? in.jt : in.jf;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= in.k;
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
  // Sizes and offsets follow the ELF header, whose 32-bit form takes 52 bytes and 64-bit form 64.
  // The buffer starts zeroed, and a file that can't be opened leaves gcount at 0, so that case
  // ends in the same return of 0 as a short or foreign file. The fixture's SetUp turns that 0 into
  // a failure.
  std::ifstream f("/proc/self/exe", std::ios::binary);
  unsigned char h[64] = {};
  f.read(reinterpret_cast<char*>(h), sizeof h);
  if (f.gcount() < 52 || std::memcmp(h, ELFMAG, SELFMAG) != 0) return 0;
  bool wide = h[EI_CLASS] == ELFCLASS64;
  bool little = h[EI_DATA] == ELFDATA2LSB;
  // Puts together n bytes in the byte order of the file, not of the host. Bytes 3e 00 in a
  // little-endian file give 0x3e, the first being shifted by 0 and the second by 8; bytes 00 16 in
  // a big-endian one give 0x16, the shifts being 8 and 0. n must be at most 4, or the result would
  // not fit.
  auto field = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v |= uint32_t{h[at + i]} << 8 * (little ? i : n - 1 - i);
    }
    return v;
  };
  // The machine field lies at offset 18 in both ELF classes, so it can be read before the class
  // matters. An AUDIT_ARCH value is this number with flag bits added: x86-64's 0x3e with the
  // 64-bit and little-endian flags becomes 0xc000003e.
  uint32_t machine = field(18, 2);
  uint32_t arch = machine;
  if (wide) arch |= __AUDIT_ARCH_64BIT;
  if (little) arch |= __AUDIT_ARCH_LE;
  // MIPS n32 runs 32-bit programs on the 64-bit convention.
  if (machine == EM_MIPS && (field(wide ? 48 : 36, 4) & EF_MIPS_ABI2) != 0) {
    // Such a file is of the 32-bit class, so the 64-bit flag has not been set above and must be
    // added here along with the convention's. The header's flags word moves with the class, from
    // offset 36 to 48, because three fields before it are wider in the 64-bit form.
    arch |= __AUDIT_ARCH_64BIT | __AUDIT_ARCH_CONVENTION_MIPS64_N32;
  }
  return arch;
}

// The pid the filters below are built for, and another process's.
constexpr uint32_t kSelf = 4242;
// Differs from kSelf in the lowest bit alone, so a filter that compared only part of the pid would
// be caught. Neither number needs a running process behind it, as the evaluator makes no call.
constexpr uint32_t kOther = 4243;

// The filter's verdict, for kSelf, on call `nr` of ABI `arch` with arguments
// `args`; `signals_scoped` as where the Landlock domain scopes signals.
uint32_t Verdict(uint32_t arch, long nr, std::initializer_list<uint64_t> args,
                 bool signals_scoped = false) {
  // Zeroed, so arguments a caller does not give are judged as 0, as is the instruction pointer.
  struct seccomp_data d {};
  d.arch = arch;
  // The kernel's field is a 32-bit int, so only the low 32 bits of nr matter. A number given as
  // 0xffffffff is stored as -1 and loaded by the filter as 0xffffffff again.
  d.nr = static_cast<int>(nr);
  size_t i = 0;
  // There is room for six arguments and nothing here checks the count; callers give two or three.
  for (uint64_t a : args) d.args[i++] = a;
  // The filter is built anew for each verdict, so no verdict depends on an earlier one. View and
  // run stay in one expression because a temporary the view points into lives only until that
  // expression ends.
  return Run(sandbox::Filter(kSelf, signals_scoped).view(), d);
}
// The short form for calls judged by at most two arguments, where signals are not scoped by a
// domain. A bare Verdict(arch, nr) also ends up here, with both arguments 0. That matters for
// tgkill, which is denied with a thread group of 0.
uint32_t Verdict(uint32_t arch, long nr, uint64_t arg0 = 0, uint64_t arg1 = 0) {
  return Verdict(arch, nr, {arg0, arg1});
}

#if defined(__x86_64__)
// x32 calls arrive with the same AUDIT_ARCH as x86-64's own, so checking the architecture can't
// tell them apart. The filter has to look at the number too, and the tests expect that on this
// target only.
constexpr bool kX32Numbers = true;
#else
constexpr bool kX32Numbers = false;
#endif

// x86-64 tells x32 calls by this bit in the number.
constexpr uint32_t kX32Bit = 0x40000000;

#ifdef __NR_clone3
constexpr uint32_t kClone3 = __NR_clone3;
#else
// Stands for "no such call". The scan that compares numbers with kClone3 ends at 8191, so this
// value never matches there.
constexpr uint32_t kClone3 = ~0u;
#endif

// The listed numbers as a set, for quick lookup while scanning. The -1 rows are dropped: converted
// to unsigned they would become 0xffffffff, a number the scan tests on its own terms.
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
  // These are fatal assertions on purpose: gtest does not run a test's body after one fails in
  // SetUp, so Run is never handed a program that Check refused. Both forms of the filter are
  // checked, since tests ask for verdicts with and without signals_scoped.
  void SetUp() override {
    ASSERT_EQ(Check(sandbox::Filter(kSelf, false).view()), "");
    ASSERT_EQ(Check(sandbox::Filter(kSelf, true).view()), "");
    ASSERT_NE(arch_, 0u) << "cannot read this program's ELF header";
  }
  // Read as each test's fixture is constructed, so it is already set when SetUp compares it with
  // 0.
  const uint32_t arch_ = OwnArch();
};

// All calls here have zero arguments. For the server's calls judged by argument, that is a
// harmless form: clone without flags, ioctl with request 0, fcntl with command 0, which is
// F_DUPFD. What other arguments do to them is left to the tests that follow.
TEST_F(Sandbox, DeniesTheListedCallsAndAllowsTheServers) {
  for (const Call& c : kDenied) {
    // Without this, a row of -1 would be judged as call 0xffffffff, which x86-64's filter denies
    // as an x32 number and other targets allow, so the result would say nothing about the named
    // call.
    if (c.nr < 0) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdict(arch_, c.nr), kDeny);
  }
  const std::set<uint32_t> denied = DeniedNumbers();
  for (const Call& c : kServerCalls) {
    SCOPED_TRACE(c.name);
    // A number in both tables could satisfy neither loop. This tells a mistake in the tables from
    // one in the filter, for instance where two names share a number on some architecture.
    EXPECT_EQ(denied.count(static_cast<uint32_t>(c.nr)), 0u)
        << "the test's tables overlap";
    EXPECT_EQ(Verdict(arch_, c.nr), SECCOMP_RET_ALLOW);
  }
}

// clone, ioctl and fcntl by their arguments, clone3 whatever they are.
TEST_F(Sandbox, JudgesCloneIoctlAndFcntlByTheirArguments) {
  // glibc's pthread_create, and its fork.
  constexpr uint64_t kThread =
      CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
      CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  constexpr uint64_t kFork =
      CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
  // Two arguments are enough for these calls: clone's flags are read from the first, and the
  // request of ioctl and the command of fcntl from the second. `want` is the full verdict, so
  // clone3's ENOSYS differs from the other refusals.
  struct Case {
    const char* what;
    long nr;
    uint64_t arg0, arg1;
    uint32_t want;
  };
  // Refused rows stand beside close neighbours that must pass, so a filter that is too broad fails
  // as surely as one too narrow. The "as the descriptor" rows put a refused value in the wrong
  // argument, to show which one is read. The high-word rows show that only the low half counts: 1
  // << 32 | TIOCSTI still reaches the kernel as TIOCSTI, and a 64-bit comparison would miss it.
  const Case kCases[] = {
      {"a thread", __NR_clone, kThread, 0, SECCOMP_RET_ALLOW},
      {"a fork", __NR_clone, kFork, 0, SECCOMP_RET_ALLOW},
      {"a plain fork", __NR_clone, SIGCHLD, 0, SECCOMP_RET_ALLOW},
      {"vfork", __NR_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0,
       SECCOMP_RET_ALLOW},
      // The exit signal's byte holds CLONE_NEWTIME's bit: no namespace here.
      {"exit signal 0xff", __NR_clone, 0xff, 0, SECCOMP_RET_ALLOW},
      {"CLONE_NEWUSER", __NR_clone, CLONE_NEWUSER | SIGCHLD, 0, kDeny},
      {"a thread in a new user namespace", __NR_clone, kThread | CLONE_NEWUSER,
       0, kDeny},
      {"CLONE_NEWNS", __NR_clone, CLONE_NEWNS, 0, kDeny},
      {"CLONE_NEWCGROUP", __NR_clone, CLONE_NEWCGROUP, 0, kDeny},
      {"CLONE_NEWUTS", __NR_clone, CLONE_NEWUTS, 0, kDeny},
      {"CLONE_NEWIPC", __NR_clone, CLONE_NEWIPC, 0, kDeny},
      {"CLONE_NEWPID", __NR_clone, CLONE_NEWPID, 0, kDeny},
      {"CLONE_NEWNET", __NR_clone, CLONE_NEWNET, 0, kDeny},
      // The kernel reads clone's flags as 32 bits.
      {"high word", __NR_clone, uint64_t{0xffffffff} << 32 | SIGCHLD, 0,
       SECCOMP_RET_ALLOW},
      {"FIONREAD", __NR_ioctl, 0, FIONREAD, SECCOMP_RET_ALLOW},
      {"TCGETS", __NR_ioctl, 0, TCGETS, SECCOMP_RET_ALLOW},
      {"TIOCSTI", __NR_ioctl, 0, TIOCSTI, kDeny},
      {"TIOCLINUX", __NR_ioctl, 0, TIOCLINUX, kDeny},
      // ... and ioctl's request as 32 bits.
      {"TIOCSTI with a high word", __NR_ioctl, 0, uint64_t{1} << 32 | TIOCSTI,
       kDeny},
      {"TIOCSTI as the descriptor", __NR_ioctl, TIOCSTI, 0, SECCOMP_RET_ALLOW},
      // Owners, whom the kernel signals: by ioctl, and by fcntl.
      {"FIOSETOWN", __NR_ioctl, 0, FIOSETOWN, kDeny},
      {"SIOCSPGRP", __NR_ioctl, 0, SIOCSPGRP, kDeny},
      {"FIOGETOWN", __NR_ioctl, 0, FIOGETOWN, SECCOMP_RET_ALLOW},
      {"F_SETOWN", __NR_fcntl, 0, F_SETOWN, kDeny},
      {"F_SETOWN_EX", __NR_fcntl, 0, F_SETOWN_EX, kDeny},
      {"F_SETOWN with a high word", __NR_fcntl, 0, uint64_t{1} << 32 | F_SETOWN,
       kDeny},
      {"F_SETOWN as the descriptor", __NR_fcntl, F_SETOWN, F_GETFL,
       SECCOMP_RET_ALLOW},
      {"F_GETOWN", __NR_fcntl, 0, F_GETOWN, SECCOMP_RET_ALLOW},
      {"F_SETFL", __NR_fcntl, 0, F_SETFL, SECCOMP_RET_ALLOW},
      {"F_SETPIPE_SZ", __NR_fcntl, 0, F_SETPIPE_SZ, SECCOMP_RET_ALLOW},
      {"F_DUPFD_CLOEXEC", __NR_fcntl, 0, F_DUPFD_CLOEXEC, SECCOMP_RET_ALLOW},
#ifdef __NR_fcntl64
      {"fcntl64 F_SETOWN", __NR_fcntl64, 0, F_SETOWN, kDeny},
      {"fcntl64 F_SETOWN_EX", __NR_fcntl64, 0, F_SETOWN_EX, kDeny},
      {"fcntl64 F_SETFL", __NR_fcntl64, 0, F_SETFL, SECCOMP_RET_ALLOW},
#endif
#ifdef __NR_clone3
      {"clone3", __NR_clone3, 0, 0, kNoSys},
      {"clone3 of a thread", __NR_clone3, kThread, 88, kNoSys},
#endif
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Verdict(arch_, c.nr, c.arg0, c.arg1), c.want);
  }
}

// The calls that name a process act on the server's own only, and mknod makes
// no device: each judged by the argument the kernel reads, as wide as it
// reads it (a pid as 32 bits, a mode as 16).
TEST_F(Sandbox, KeepsToItsOwnProcessAndMakesNoDevice) {
  // The lowest bit above the 32 the kernel reads. Joined to a value it must change no verdict:
  // kHigh | kSelf is still the server, and kHigh alone still 0.
  constexpr uint64_t kHigh = uint64_t{1} << 32;
  // Any number would do: no call is made, and the verdict on mknodat does not depend on its
  // directory.
  constexpr uint64_t kDirFd = 3;
  // mknodat's fourth argument, the device number, is left out: it decides
  // nothing.
  struct Case {
    const char* what;
    long nr;
    uint64_t arg0, arg1, arg2;
    bool signals_scoped;
    uint32_t want;
  };
  // What 0 means depends on the call: the caller for prlimit64 and for setpriority with
  // PRIO_PROCESS, but no process for tgkill, so there it is denied. setpriority needs two
  // arguments judged together, since kSelf under PRIO_USER is a uid. With signals_scoped, tgkill
  // to others is left to the domain, while prlimit64 stays denied. A file's type is a field and
  // not a set of flags: S_IFBLK (060000) contains S_IFCHR's bit (020000), so it takes a comparison
  // under the type mask to tell the types apart.
  const Case kCases[] = {
      {"prlimit64 of the caller", __NR_prlimit64, 0, RLIMIT_NOFILE, 0, false,
       SECCOMP_RET_ALLOW},
      {"prlimit64 of the server", __NR_prlimit64, kSelf, RLIMIT_NOFILE, 0,
       false, SECCOMP_RET_ALLOW},
      {"prlimit64 of another process", __NR_prlimit64, kOther, RLIMIT_NOFILE, 0,
       false, kDeny},
      {"prlimit64 of process 1", __NR_prlimit64, 1, 0, 0, false, kDeny},
      {"prlimit64 of another process, scoped", __NR_prlimit64, kOther, 0, 0,
       true, kDeny},
      {"prlimit64 of the server with a high word", __NR_prlimit64,
       kHigh | kSelf, 0, 0, false, SECCOMP_RET_ALLOW},
      {"prlimit64 of 0 with a high word", __NR_prlimit64, kHigh, 0, 0, false,
       SECCOMP_RET_ALLOW},
      {"prlimit64 of another process with a high word", __NR_prlimit64,
       kHigh | kOther, 0, 0, false, kDeny},
      {"setpriority of the caller", __NR_setpriority, PRIO_PROCESS, 0, 5, false,
       SECCOMP_RET_ALLOW},
      {"setpriority of the server", __NR_setpriority, PRIO_PROCESS, kSelf, 5,
       false, SECCOMP_RET_ALLOW},
      {"setpriority of another process", __NR_setpriority, PRIO_PROCESS, kOther,
       5, false, kDeny},
      {"setpriority of another process with a high word", __NR_setpriority,
       PRIO_PROCESS, kHigh | kOther, 5, false, kDeny},
      {"setpriority of the process group", __NR_setpriority, PRIO_PGRP, 0, 5,
       false, kDeny},
      {"setpriority of the user", __NR_setpriority, PRIO_USER, 0, 5, false,
       kDeny},
      {"setpriority of the user's uid as a process", __NR_setpriority,
       PRIO_USER, kSelf, 5, false, kDeny},
      {"setpriority of a process with a high word", __NR_setpriority,
       kHigh | PRIO_PROCESS, 0, 5, false, SECCOMP_RET_ALLOW},
      {"tgkill of the server", __NR_tgkill, kSelf, kOther, SIGABRT, false,
       SECCOMP_RET_ALLOW},
      {"tgkill of another process", __NR_tgkill, kOther, kOther, 0, false,
       kDeny},
      {"tgkill of 0", __NR_tgkill, 0, kSelf, 0, false, kDeny},
      {"tgkill of another process with a high word", __NR_tgkill,
       kHigh | kOther, kSelf, 0, false, kDeny},
      {"tgkill of the server with a high word", __NR_tgkill, kHigh | kSelf,
       kSelf, 0, false, SECCOMP_RET_ALLOW},
      {"tgkill of another process, left to the domain", __NR_tgkill, kOther,
       kOther, 0, true, SECCOMP_RET_ALLOW},
      {"mknodat of a character device", __NR_mknodat, kDirFd, 0, S_IFCHR | 0600,
       false, kDeny},
      {"mknodat of a block device", __NR_mknodat, kDirFd, 0, S_IFBLK | 0600,
       true, kDeny},
      {"mknodat of a FIFO", __NR_mknodat, kDirFd, 0, S_IFIFO | 0600, false,
       SECCOMP_RET_ALLOW},
      {"mknodat of a socket", __NR_mknodat, kDirFd, 0, S_IFSOCK | 0600, false,
       SECCOMP_RET_ALLOW},
      {"mknodat of a file", __NR_mknodat, kDirFd, 0, S_IFREG | 0600, false,
       SECCOMP_RET_ALLOW},
      {"mknodat of a file with no type", __NR_mknodat, kDirFd, 0, 0600, false,
       SECCOMP_RET_ALLOW},
      // Bits above the 16 the kernel reads change nothing.
      {"mknodat of a device with bit 16", __NR_mknodat, kDirFd, 0,
       0x10000 | S_IFCHR, false, kDeny},
      {"mknodat of a device with a high word", __NR_mknodat, kDirFd, 0,
       kHigh | S_IFBLK, false, kDeny},
      {"mknodat of a file with bit 16", __NR_mknodat, kDirFd, 0,
       0x10000 | S_IFREG, false, SECCOMP_RET_ALLOW},
      // The mode is mknodat's third argument, not its second.
      {"mknodat with a device's type in the path", __NR_mknodat, kDirFd,
       S_IFCHR, S_IFIFO, false, SECCOMP_RET_ALLOW},
#ifdef __NR_mknod
      {"mknod of a character device", __NR_mknod, 0, S_IFCHR | 0600, 0x103,
       false, kDeny},
      {"mknod of a block device", __NR_mknod, 0, S_IFBLK | 0600, 0x801, true,
       kDeny},
      {"mknod of a FIFO", __NR_mknod, 0, S_IFIFO | 0600, 0, false,
       SECCOMP_RET_ALLOW},
      {"mknod of a file", __NR_mknod, 0, S_IFREG | 0600, 0, false,
       SECCOMP_RET_ALLOW},
      {"mknod of a device with a high word", __NR_mknod, 0, kHigh | S_IFCHR, 0,
       false, kDeny},
      {"mknod with a device's type in the third argument", __NR_mknod, 0,
       S_IFREG, S_IFCHR, false, SECCOMP_RET_ALLOW},
#endif
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Verdict(arch_, c.nr, {c.arg0, c.arg1, c.arg2}, c.signals_scoped),
              c.want);
  }
}

// A deny list: every number but the listed ones passes, on every table up to
// the highest base (MIPS n32 starts at 6000); beyond, only x86-64's x32 range
// is denied.
TEST_F(Sandbox, DeniesNothingElse) {
  const std::set<uint32_t> denied = DeniedNumbers();
  // Counts all mismatches while only the first ten are printed, so a badly broken filter does not
  // flood the log with thousands of lines. The increment comes after the &&, so matching numbers
  // do not count.
  size_t wrong = 0;
  auto check = [&](uint32_t nr, uint32_t want) {
    uint32_t got = Verdict(arch_, nr);
    if (got != want && ++wrong <= 10)
      ADD_FAILURE() << "number " << nr << ": " << got;
  };
  // Each number is tried with zero arguments, so those judged by argument show their harmless
  // form: clone with no flags, prlimit64 and setpriority of the caller, mknod and mknodat with no
  // file type. tgkill is the one whose zero form is refused, hence its place in the expectation.
  for (uint32_t nr = 0; nr < 8192; ++nr) {
    // tgkill names the thread group 0 here, no process of the server's.
    check(nr, nr == kClone3                                ? kNoSys
              : denied.count(nr) != 0 || nr == __NR_tgkill ? kDeny
                                                           : SECCOMP_RET_ALLOW);
  }
  // The edges of the x32 range: the last number below the bit, the first two with it, and the
  // highest with the sign bit clear and set. The last is -1 as an int, so it also shows that the
  // range is compared unsigned.
  for (uint32_t nr :
       {0x3fffffffu, kX32Bit, kX32Bit + 1, 0x7fffffffu, 0xffffffffu}) {
    check(nr, kX32Numbers && nr >= kX32Bit ? kDeny : SECCOMP_RET_ALLOW);
  }
  // Fails with the full count, even where more than ten mismatches were left unprinted.
  EXPECT_EQ(wrong, 0u);
}

// A number means a different call under each ABI: 11 is munmap on x86-64 but execve on i386. The
// filter must therefore settle the architecture before it looks at the number, and even calls the
// server makes are refused under a foreign one.
TEST_F(Sandbox, DeniesEveryCallOfAnotherAbi) {
  // Besides real ABIs, the list holds this program's own value with the byte-order flag or the
  // 64-bit flag flipped, and 0. These near misses catch a filter that compares only part of the
  // word, such as the machine number.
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
    // One of the constants is usually this build's own ABI, where these calls are allowed. Repeats
    // among the others, such as a flipped value that equals a listed one, only test the same thing
    // twice.
    if (arch == arch_) continue;
    SCOPED_TRACE(arch);
    for (const Call& c : kServerCalls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Verdict(arch, c.nr), kDeny);
    }
  }
  // The architecture is the right one here, so the refusal has to come from the bit in the number.
  // The same calls without it are allowed by the first test.
  if (kX32Numbers) {
    for (const Call& c : kServerCalls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Verdict(arch_, kX32Bit | c.nr), kDeny);
    }
  }
}

// What a child found, one line per failure.
struct Report {
  // An err of 0 is passed where no call failed but a result was not what it should be; the line
  // then ends in the text for error 0, and the words before it tell what happened.
  void Fail(const std::string& what, int err) {
    out +=
        what + ": " + std::to_string(err) + " (" + std::strerror(err) + ")\n";
  }
  // Takes an error number with 0 for success, the form in which the sys functions report. Raw
  // system calls, which return -1 and set errno, are turned into that form where they are made.
  void Expect(const char* what, int err) {
    if (err != 0) Fail(what, err);
  }
  // Called with the call's result, before errno changes.
  void Error(const char* what, long rc, int want) {
    // Saved before anything else, since building the strings may allocate and so change errno. The
    // call must both fail and fail with `want`: a success, or a failure for some other reason, is
    // reported.
    int err = errno;
    if (rc != -1) {
      out += std::string(what) + " returned " + std::to_string(rc) + "\n";
    } else if (err != want) {
      Fail(std::string(what) + " not " + std::strerror(want), err);
    }
  }
  void Denied(const char* what, long rc) { Error(what, rc, EPERM); }
  std::string out;
};

// Runs `body` in a forked child and returns its report, "" where it found
// nothing wrong; the child's end must be its own.
std::string InChild(const std::function<void(Report&)>& body) {
  // Made before the fork so that both processes hold it. A failure here or in fork returns a
  // non-empty text, which the callers' comparison with "" reports like any other finding.
  int report[2];
  if (pipe(report) != 0) return "pipe";
  pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    close(report[0]);
    Report r;
    body(r);
    size_t put;
    // The report is sent in one write once the body is done. By then the child may have confined
    // itself, so this path has to keep to calls the sandbox allows: writev and then exit_group.
    struct iovec piece = {r.out.data(), r.out.size()};
    (void)sys::Writev(report[1], &piece, 1, &put);
    // _exit rather than exit: the child holds a copy of the parent's exit handlers and unflushed
    // output, and exit would run and print them a second time.
    _exit(0);
  }
  // The parent has to give up its own write end, or the read below would never see the end of the
  // pipe and would wait for ever after the child had gone.
  close(report[1]);
  std::string got;
  char buf[4096];
  // The pipe is drained before waitpid. A report larger than the pipe holds would otherwise block
  // the child in its write while the parent waited for it to end.
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, n);
  close(report[0]);
  int status = 0;
  // A child that was killed or left early wrote no report, and an empty report passes for success.
  // Adding the status makes the text non-empty in that case.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    got += "child's status " + std::to_string(status) + "\n";
  return got;
}

// The kernel's Landlock ABI, asked by the test itself; 0 without.
int KernelLandlockAbi() {
#ifdef __NR_landlock_create_ruleset
  // With no attributes and a size of zero, the kernel answers with its ABI version instead of
  // making a ruleset. A kernel without Landlock, or with it switched off, fails with -1, which
  // becomes 0.
  long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? static_cast<int>(abi) : 0;
#else
  return 0;
#endif
}

// The Landlock ABIs the sandbox is run as believing in: the kernel's, and
// each older form of the domain the kernel can also make, down to none.
std::vector<int> BelievedAbis() {
  const int kernel = KernelLandlockAbi();
  // The kernel's own ABI comes first, then only strictly older ones, so none appears twice. ABI 6
  // gives 6, 4, 2, 0; ABI 4 gives 4, 2, 0; a kernel without Landlock gives just 0.
  std::vector<int> out = {kernel};
  for (int older : {4, 2, 0}) {
    if (older < kernel) out.push_back(older);
  }
  return out;
}

// What a Landlock domain of ABI `abi` must scope, seen from inside: the
// memory of the parent, a process of the same account outside the domain,
// and, from ABI 6 or where the filter is installed, signals to it; while its
// own memory and signals stay.
void CheckDomain(Report& r, int abi, bool filtered) {
  // The parent is the test program itself. It forked this child before the domain was entered, so
  // it stays outside.
  const pid_t parent = getppid();
  sys::Fd mem;
  int err =
      sys::Open("/proc/" + std::to_string(parent) + "/mem", O_RDONLY, 0, &mem);
  // Opening another process's memory needs the right to trace it, which a Landlock domain denies
  // for processes outside. Below ABI 2 no domain is expected, and the outcome then depends on the
  // account and the system, so nothing is asserted.
  if (abi >= 2 && err != EACCES) r.Fail("the parent's memory open", err);
  r.Expect("its own memory", sys::Open("/proc/self/mem", O_RDONLY, 0, &mem));
  long rc = syscall(__NR_tgkill, parent, parent, 0);
  // Signal 0 checks permission and delivers nothing, so the parent is unharmed either way. From
  // ABI 6 the domain refuses it, and below that the filter does. With ABI 4 and no filter neither
  // applies and the signal must pass, which shows that the refusals elsewhere come from the
  // sandbox and not from the surroundings.
  if (abi >= 6 || filtered) {
    r.Denied("signal to the parent", rc);
  } else {
    r.Expect("signal to the parent", rc == 0 ? 0 : errno);
  }
  r.Expect("signal to itself",
           syscall(__NR_tgkill, getpid(), gettid(), 0) == 0 ? 0 : errno);
}

// Installs the sandbox as on a kernel of Landlock ABI `abi`; "skip" where the
// kernel or the emulator has no seccomp filters.
bool Installed(Report& r, int abi) {
  if (int err = sandbox::Install(abi); err != 0) {
    // EINVAL is also the kernel's answer to a malformed program: only a
    // kernel that refuses the smallest filter too has none.
    struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // One instruction that returns "allow", the shortest program the kernel accepts.
    struct sock_fprog smallest = {1, &allow};
    // The && keeps this second attempt to the one error that leaves doubt. If it succeeds, the
    // allow-all filter stays on this child, which does no harm since the child then only reports
    // the failure and ends.
    bool none = err == EINVAL &&
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &smallest) != 0;
    // Assigned rather than appended, because the tests compare the whole report with "skip\n". The
    // body must return at once on false, or further lines would spoil that match.
    r.out = none ? "skip\n" : "install: " + std::to_string(err) + "\n";
    return false;
  }
  return true;
}

// In a child that installs the sandbox: the denied calls fail with EPERM (or,
// for clone3, ENOSYS), and what a session does on files, pipes and threads
// still works.
TEST(SandboxInstalled, DeniesAndServes) {
  // Each ABI gets a child of its own, since a filter or a domain can't be taken off again and
  // would pile up within one process. The directory is new each time too, as the steps below
  // rename and remove what they find in it.
  for (int abi : BelievedAbis()) {
    SCOPED_TRACE("Landlock ABI " + std::to_string(abi));
    test::TempDir dir;
    dir.Write("a", "hello, world");
    std::string got = InChild([&](Report& r) {
      if (!Installed(r, abi)) return;
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      char* envp[] = {nullptr};
      r.Denied("execve", execve("/bin/true", argv, envp));
      r.Denied("socket", socket(AF_INET, SOCK_STREAM, 0));
      int pair[2];
      r.Denied("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
      // The parent is no tracee of ours: ESRCH where ptrace is allowed.
      errno = 0;
      // On success the C library's wrapper returns the word it read, which may itself be -1, so
      // errno is cleared first and has the last say. With ptrace allowed it is enough that the
      // error is not EPERM.
      long traced = ptrace(PTRACE_PEEKDATA, getppid(), nullptr, nullptr);
      if (kPtraceAllowed) {
        if (errno == EPERM)
          r.Fail("ptrace denied in a leak-checked build", errno);
      } else {
        r.Denied("ptrace", traced);
      }

      // The calls judged by their arguments, and those that reach past the
      // file system, each checked where unconfined it would succeed or fail
      // otherwise (as root, which the suite runs as).
#ifdef __NR_clone3
      errno = 0;
      long cloned3 = syscall(__NR_clone3, nullptr, 0);  // EINVAL unfiltered
      if (cloned3 != -1 || errno != ENOSYS)
        r.Fail("clone3 not ENOSYS", cloned3 == -1 ? errno : 0);
#endif
      long userns = syscall(__NR_clone, CLONE_NEWUSER | SIGCHLD, nullptr,
                            nullptr, nullptr, nullptr);
      if (userns == 0) _exit(0);  // a child in a new namespace: ends at once
      // Reached only when the clone succeeded, so the child is collected before its pid is
      // reported as an unwanted result. When it was refused, no call comes between it and Denied
      // that could change errno.
      if (userns > 0) waitpid(static_cast<pid_t>(userns), nullptr, 0);
      r.Denied("clone(CLONE_NEWUSER)", userns);
#ifdef __NR_fsopen
      r.Denied("fsopen", syscall(__NR_fsopen, "tmpfs", 0));
#endif
#ifdef __NR_open_tree
      r.Denied("open_tree",
               syscall(__NR_open_tree, AT_FDCWD, dir.path().c_str(), 0));
#endif
      // file_handle ends in an array of no fixed length, so the bytes behind it give the kernel
      // room to write a handle of the largest size.
      struct {
        struct file_handle h;
        unsigned char bytes[MAX_HANDLE_SZ];
      } handle{};
      // Tells the kernel how much room there is. Without it, the call would fail for lack of space
      // even unconfined.
      handle.h.handle_bytes = MAX_HANDLE_SZ;
      int mount_id = 0;
      r.Denied("name_to_handle_at",
               name_to_handle_at(AT_FDCWD, dir.path().c_str(), &handle.h,
                                 &mount_id, 0));
      // The eight bytes need not name a file: the filter answers before the kernel looks at the
      // handle, and only EPERM is accepted.
      handle.h.handle_bytes = 8;
      r.Denied("open_by_handle_at",
               open_by_handle_at(AT_FDCWD, &handle.h, O_RDONLY));
      r.Denied("kill(1, 0)", kill(1, 0));
      // Refused although it would be harmless, because kill is denied by its number alone. The C
      // library's raise uses tgkill, which the filter can judge by its first argument.
      r.Denied("kill of itself", kill(getpid(), 0));
#ifdef __NR_pidfd_open
      r.Denied("pidfd_open", syscall(__NR_pidfd_open, getpid(), 0));
#endif
      r.Denied("memfd_create", memfd_create("x", MFD_CLOEXEC));
      // The C library's raise and abort.
      r.Expect("tgkill of itself",
               syscall(__NR_tgkill, getpid(), gettid(), 0) == 0 ? 0 : errno);
      // Plain fork must survive the filtering of clone. The exit status 7 shows that the child ran
      // its own line and that this is the child waited for. The test for a negative pid comes
      // first, as waitpid with -1 would wait for any child.
      pid_t forked = fork();
      if (forked == 0) _exit(7);
      int forked_status = 0;
      if (forked < 0 || waitpid(forked, &forked_status, 0) != forked ||
          !WIFEXITED(forked_status) || WEXITSTATUS(forked_status) != 7)
        r.Fail("fork", forked < 0 ? errno : 0);

      // The file "a" becomes "b" by a rename, and "c" is then a second hard link to it. Later
      // checks reach the same file through any of these names and through the open descriptor.
      const std::string a = dir / "a", b = dir / "b", c = dir / "c";
      sys::Fd file;
      r.Expect("open", sys::Open(a, O_RDWR, 0, &file));
      size_t n = 0;
      char buf[64] = {};
      // Overwrites the first five bytes of "hello, world" and leaves the file position alone, so
      // the plain read further down still starts at 0.
      r.Expect("pwrite", sys::Pwrite(file.get(), "HELLO", 5, 0, &n));
      r.Expect("pread", sys::Pread(file.get(), buf, sizeof buf, 0, &n));
      if (std::string(buf, n) != "HELLO, world")
        r.Fail("read back " + std::string(buf, n), 0);
      r.Expect("read", sys::Read(file.get(), buf, sizeof buf, &n));
      sys::Fd from, to;
      r.Expect("pipe", sys::Pipe(&from, &to));
      // In "HELLO, world" the comma is at 5 and the space at 6, so five bytes from offset 7 are
      // "world". With an offset of its own, splice ignores the file position that the read has
      // moved to the end.
      off_t at = 7;
      r.Expect("splice", sys::Splice(file.get(), &at, to.get(), 5, &n));
      r.Expect("read pipe", sys::Read(from.get(), buf, sizeof buf, &n));
      if (std::string(buf, n) != "world")
        r.Fail("spliced " + std::string(buf, n), 0);
      r.Expect("fchown", sys::Fchown(file.get(), geteuid(), getegid()));
      r.Expect("fchmod", sys::Fchmod(file.get(), 0600));
      char typed = 'x';
      // On a regular file this request would fail with ENOTTY if it got through to the kernel, so
      // EPERM shows that the filter stopped it.
      r.Denied("ioctl(TIOCSTI)", ioctl(file.get(), TIOCSTI, &typed));
      r.Expect("ftruncate", sys::Ftruncate(file.get(), 5));
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      r.Expect("futimens", sys::Futimens(file.get(), times));
      r.Expect("rename", sys::Rename(a, b));
      r.Expect("link", sys::Link(b, c));
      r.Expect("symlink", sys::Symlink("b", dir / "s"));
      std::string target;
      r.Expect("readlink", sys::Readlink(dir / "s", &target));
      r.Expect("utimensat", sys::Utimens(c, times));
      struct stat st;
      r.Expect("stat", sys::Stat(c, &st));
      // b and c are two names of one file, hence two links; the symbolic link does not add to the
      // count. The time is the one set just before, in whole seconds.
      if (st.st_nlink != 2 || st.st_mtime != 1000000000)
        r.Fail("stat of the link", 0);
      r.Expect("lstat", sys::Lstat(dir / "s", &st));
      struct statfs fs;
      r.Expect("statfs", sys::Statfs(dir.path(), &fs));
      r.Expect("mkdir", sys::Mkdir(dir / "d", 0755));
      sys::Fd listing;
      r.Expect("open dir",
               sys::Open(dir.path(), O_RDONLY | O_DIRECTORY, 0, &listing));
      // Directory records begin with 64-bit fields, so the buffer is aligned for them.
      alignas(8) char records[4096];
      r.Expect("getdents",
               sys::Getdents(listing.get(), records, sizeof records, &n));
      // Even an empty directory lists "." and "..", so zero bytes can't be a right answer.
      if (n == 0) r.Fail("empty listing", 0);
      // A Landlock domain refuses to move a file to another directory unless it grants that right
      // expressly, so the move there and back shows that each form of the domain does. Moving c
      // out again also leaves d empty, which the rmdir needs.
      r.Expect("rename into a directory", sys::Rename(c, dir / "d/c"));
      r.Expect("rename out of it", sys::Rename(dir / "d/c", c));
      r.Expect("rmdir", sys::Rmdir(dir / "d"));
      r.Expect("unlink", sys::Unlink(c));
      std::string cwd;
      r.Expect("getcwd", sys::Getcwd(&cwd));
      struct tm tm;
      sys::LocalTime(sys::Now().tv_sec, &tm);
      // Workers start and end as in a session.
      int done = 0;
      // The thread is created after the filter is in place, so a C library that tries clone3 first
      // gets ENOSYS and has to fall back to clone. The join orders the write to `done` before the
      // read.
      std::thread worker([&] { done = 1; });
      worker.join();
      if (done != 1) r.Fail("thread", 0);
      // Where the kernel has Landlock, the session's domain.
      CheckDomain(r, abi, true);
    });
    // This ends the whole test and not just this round: a kernel without seccomp filters lacks
    // them for every ABI in the list.
    if (got == "skip\n")
      GTEST_SKIP() << "the kernel or the emulator has no seccomp filters";
    EXPECT_EQ(got, "");
  }
}

// The calls that name a process reach no process but the sandboxed one, in
// whichever form of the domain: the limits and the priority of another
// process of the account (here the parent, set to what they are, so that a
// failure harms nothing) and signals to it, sent or left to the kernel to
// send; and no device node is made, as root, who could otherwise.
TEST(SandboxInstalled, KeepsToItsOwnProcessAndMakesNoDevice) {
  for (int abi : BelievedAbis()) {
    SCOPED_TRACE("Landlock ABI " + std::to_string(abi));
    test::TempDir dir;
    std::string got = InChild([&](Report& r) {
      const pid_t parent = getppid();
      struct rlimit parents {
      }, own{};
      // Read before the sandbox goes up, because afterwards even reading the parent's limits is
      // refused, and the values are needed to make harmless attempts at setting them.
      if (prlimit(parent, RLIMIT_NOFILE, nullptr, &parents) != 0 ||
          getrlimit(RLIMIT_NOFILE, &own) != 0) {
        r.Fail("limits before", errno);
        return;
      }
      // getpriority may rightly return -1 as a nice value, so errno is cleared first and alone
      // decides whether either call failed.
      errno = 0;
      const int parents_nice = getpriority(PRIO_PROCESS, parent);
      const int own_nice = getpriority(PRIO_PROCESS, 0);
      if (errno != 0) {
        r.Fail("priorities before", errno);
        return;
      }
      if (!Installed(r, abi)) return;
      r.Denied("prlimit64 setting the parent's",
               prlimit(parent, RLIMIT_NOFILE, &parents, nullptr));
      struct rlimit seen {};
      // Reading is refused as well as setting: the filter judges the pid, not which of the two
      // pointers is given.
      r.Denied("prlimit64 reading the parent's",
               prlimit(parent, RLIMIT_NOFILE, nullptr, &seen));
      r.Expect("prlimit64 of itself as 0",
               prlimit(0, RLIMIT_NOFILE, nullptr, &seen) == 0 ? 0 : errno);
      r.Expect(
          "prlimit64 of itself by pid",
          prlimit(getpid(), RLIMIT_NOFILE, &own, nullptr) == 0 ? 0 : errno);
      r.Expect("setrlimit", setrlimit(RLIMIT_NOFILE, &own) == 0 ? 0 : errno);
      r.Denied("setpriority of the parent",
               setpriority(PRIO_PROCESS, parent, parents_nice));
      // The forked child shares its parent's process group, so even 0, the caller's own group,
      // would reach the parent. PRIO_USER with 0 likewise covers all processes of the account.
      r.Denied("setpriority of the process group",
               setpriority(PRIO_PGRP, 0, own_nice));
      r.Denied("setpriority of the user", setpriority(PRIO_USER, 0, own_nice));
      r.Expect("setpriority of itself as 0",
               setpriority(PRIO_PROCESS, 0, own_nice) == 0 ? 0 : errno);
      r.Expect("setpriority of itself by pid",
               setpriority(PRIO_PROCESS, getpid(), own_nice) == 0 ? 0 : errno);
      r.Denied("tgkill of the parent", syscall(__NR_tgkill, parent, parent, 0));
      const pid_t main_thread = gettid();
      long from_worker = -1;
      std::thread worker([&] {
        // The pid is the same in each thread, so the filter, which compares the first argument,
        // lets a worker signal any thread of its own process.
        from_worker = syscall(__NR_tgkill, getpid(), main_thread, 0);
      });
      worker.join();
      // errno belongs to each thread, so the worker's value can't be seen here; EPERM is put in
      // its place for the report.
      r.Expect("tgkill of its main thread from another",
               from_worker == 0 ? 0 : EPERM);
      // Nor by making it the owner of a descriptor, which the kernel then
      // signals as the descriptor becomes ready.
      sys::Fd from, to;
      r.Expect("pipe", sys::Pipe(&from, &to));
      r.Denied("F_SETOWN of the parent", fcntl(from.get(), F_SETOWN, parent));
      // Here the new owner is in memory behind a pointer, as it is for FIOSETOWN below, where a
      // filter can't read it. Both commands are therefore refused outright, whoever they name.
      struct f_owner_ex owner = {F_OWNER_PID, parent};
      r.Denied("F_SETOWN_EX of the parent",
               fcntl(from.get(), F_SETOWN_EX, &owner));
      int owner_pid = parent;
      r.Denied("FIOSETOWN of the parent",
               ioctl(from.get(), FIOSETOWN, &owner_pid));
      r.Expect("F_GETFL", fcntl(from.get(), F_GETFL) >= 0 ? 0 : errno);

      const std::string chr = dir / "chr", blk = dir / "blk";
      // Called by number, here and for mknod below, so that both system calls are tried whichever
      // one the C library's own function uses.
      r.Denied("mknodat of a character device",
               syscall(__NR_mknodat, AT_FDCWD, chr.c_str(), S_IFCHR | 0600,
                       makedev(1, 3)));
      r.Denied("mknodat of a block device",
               syscall(__NR_mknodat, AT_FDCWD, blk.c_str(), S_IFBLK | 0600,
                       makedev(7, 0)));
#ifdef __NR_mknod
      r.Denied("mknod of a character device",
               syscall(__NR_mknod, chr.c_str(), S_IFCHR | 0600, makedev(1, 3)));
      r.Denied("mknod of a block device",
               syscall(__NR_mknod, blk.c_str(), S_IFBLK | 0600, makedev(7, 0)));
      r.Expect("mknod of a file", syscall(__NR_mknod, (dir / "file").c_str(),
                                          S_IFREG | 0600, 0) == 0
                                      ? 0
                                      : errno);
#endif
      const std::string fifo = dir / "fifo", sock = dir / "sock";
      r.Expect(
          "mknodat of a FIFO",
          syscall(__NR_mknodat, AT_FDCWD, fifo.c_str(), S_IFIFO | 0600, 0) == 0
              ? 0
              : errno);
      r.Expect(
          "mknodat of a socket",
          syscall(__NR_mknodat, AT_FDCWD, sock.c_str(), S_IFSOCK | 0600, 0) == 0
              ? 0
              : errno);
      struct stat st;
      // The return values are not taken on trust. The FIFO must really be there with its type,
      // while the names of the devices must not exist at all.
      if (sys::Lstat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode))
        r.Fail("no FIFO made", 0);
      if (sys::Lstat(chr, &st) != ENOENT || sys::Lstat(blk, &st) != ENOENT)
        r.Fail("a device node made", 0);
    });
    if (got == "skip\n")
      GTEST_SKIP() << "the kernel or the emulator has no seccomp filters";
    EXPECT_EQ(got, "");
  }
}

// Each domain the sandbox builds, on a kernel that takes it: the scoping of
// its ABI and every path served as before, files and directories moved and
// linked across directories among them.
TEST(SandboxDomain, ScopesTracingAndSignals) {
  const int abi = KernelLandlockAbi();
  if (abi < 2) GTEST_SKIP() << "Landlock ABI " << abi;
  // The sandbox's own probe must agree with the kernel's answer to the test.
  EXPECT_EQ(sandbox::LandlockAbi(), abi);
  // A kernel also takes rulesets of older forms, so each form up to its own ABI is built: one of
  // ABI 4 tries 2 and 4, and one of ABI 6 or later tries all three.
  for (int built : {2, 4, 6}) {
    if (built > abi) continue;
    SCOPED_TRACE(built);
    test::TempDir dir;
    dir.Write("a", "x");
    std::string got = InChild([&](Report& r) {
      // The kernel lets an unprivileged process enter a Landlock domain only with this set, and
      // here EnterDomain is called on its own, without Install. The arguments are written as longs
      // because prctl takes a variable list and the unused ones must arrive as full zeros.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) {
        r.Fail("no_new_privs", errno);
        return;
      }
      r.Expect("enter", sandbox::EnterDomain(built));
      // No filter is installed here, so signals to the parent must still pass for ABI 2 and 4 and
      // be refused by the domain itself for 6.
      CheckDomain(r, built, false);
      r.Expect("mkdir", sys::Mkdir(dir / "d", 0755));
      r.Expect("mkdir", sys::Mkdir(dir / "d/e", 0755));
      // The file goes from the top into d and is then linked back to the top as b, so both
      // directions are covered. The directory e and the symbolic link s follow, since the kernel
      // checks the move of a directory apart from that of a file.
      r.Expect("rename across directories",
               sys::Rename(dir / "a", dir / "d/a"));
      r.Expect("link across directories", sys::Link(dir / "d/a", dir / "b"));
      r.Expect("rename of a directory across directories",
               sys::Rename(dir / "d/e", dir / "e"));
      r.Expect("symlink", sys::Symlink("d/a", dir / "s"));
      r.Expect("rename of a link across directories",
               sys::Rename(dir / "s", dir / "e/s"));
      r.Expect("unlink", sys::Unlink(dir / "d/a"));
    });
    EXPECT_EQ(got, "");
  }
  // Called in the test program itself and not in a child. The refusal must come before anything is
  // entered, or the tests that run later in this process would be confined too.
  EXPECT_EQ(sandbox::EnterDomain(1), EOPNOTSUPP);
}

}  // namespace
}  // namespace stdsftp
