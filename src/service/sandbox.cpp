// SPDX-License-Identifier: MIT
#include "service/sandbox.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// The denied calls, each where the target has it.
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
// Other processes' memory and descriptors.
#if defined(__NR_ptrace) && !STDSFTP_ADDRESS_SANITIZER
    __NR_ptrace,
#endif
#ifdef __NR_process_vm_readv
    __NR_process_vm_readv,
#endif
#ifdef __NR_process_vm_writev
    __NR_process_vm_writev,
#endif
#ifdef __NR_pidfd_getfd
    __NR_pidfd_getfd,
#endif
// The file-system tree and namespaces.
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
#ifdef __NR_unshare
    __NR_unshare,
#endif
#ifdef __NR_setns
    __NR_setns,
#endif
// Kernel code, and the kernel's own machinery.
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
#ifdef __NR_bpf
    __NR_bpf,
#endif
#ifdef __NR_perf_event_open
    __NR_perf_event_open,
#endif
#ifdef __NR_userfaultfd
    __NR_userfaultfd,
#endif
#ifdef __NR_io_uring_setup
    __NR_io_uring_setup,
#endif
#ifdef __NR_keyctl
    __NR_keyctl,
#endif
#ifdef __NR_add_key
    __NR_add_key,
#endif
#ifdef __NR_request_key
    __NR_request_key,
#endif
#ifdef __NR_personality
    __NR_personality,
#endif
// The machine.
#ifdef __NR_reboot
    __NR_reboot,
#endif
#ifdef __NR_swapon
    __NR_swapon,
#endif
#ifdef __NR_swapoff
    __NR_swapoff,
#endif
};

constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

#if defined(__x86_64__)
constexpr size_t kAbiChecks = 1;  // the x32 bit
#else
constexpr size_t kAbiChecks = 0;
#endif
// The arch check, loading the number, the ABI checks, one jump per denied
// call, and the two returns.
constexpr size_t kLength = 4 + kAbiChecks + std::size(kDenied) + 2;
static_assert(kLength <= 256, "every jump to the denial fits in 8 bits");

constexpr sock_filter Statement(uint16_t code, uint32_t k) {
  return sock_filter{code, 0, 0, k};
}

// A jump to the denial, the last instruction, when the number is `k`.
constexpr sock_filter JumpToDeny(uint16_t condition, uint32_t k, size_t at) {
  return sock_filter{static_cast<uint16_t>(BPF_JMP | condition | BPF_K),
                     static_cast<uint8_t>(kLength - 1 - (at + 1)), 0, k};
}

constexpr std::array<sock_filter, kLength> Build() {
  std::array<sock_filter, kLength> p{};
  size_t at = 0;
  p[at++] =
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  p[at++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kArch};
  p[at++] = Statement(BPF_RET | BPF_K, kDeny);
  p[at++] =
      Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
  // x32 calls come with AUDIT_ARCH_X86_64 as well, told apart by this bit.
  p[at] = JumpToDeny(BPF_JGE, __X32_SYSCALL_BIT, at);
  ++at;
#endif
  for (int nr : kDenied) {
    p[at] = JumpToDeny(BPF_JEQ, static_cast<uint32_t>(nr), at);
    ++at;
  }
  p[at++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  p[at++] = Statement(BPF_RET | BPF_K, kDeny);
  return p;
}

constexpr std::array<sock_filter, kLength> kFilter = Build();

}  // namespace

std::span<const sock_filter> Filter() { return kFilter; }

int Install() {
  // Without no_new_privs the kernel installs a filter for CAP_SYS_ADMIN only.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) return errno;
  struct sock_fprog program = {static_cast<unsigned short>(kFilter.size()),
                               const_cast<sock_filter*>(kFilter.data())};
  if (::prctl(PR_SET_SECCOMP, static_cast<unsigned long>(SECCOMP_MODE_FILTER),
              &program) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace stdsftp::sandbox
