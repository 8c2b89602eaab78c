// SPDX-License-Identifier: MIT
// The sandbox, set up before the first byte of a peer's is read.
//
// A seccomp filter under which the system calls a session never makes and
// that a peer who took over the process would want fail with EPERM: starting
// programs, network connections, tracing other processes or reading their
// memory, signals to other processes, mounts and namespaces, files opened by
// handle, kernel modules, reboots, clocks, identities and the like. It is a
// deny list: every other call is allowed, so a C library that makes calls not
// foreseen here keeps working. clone is judged by its flags (no new
// namespace), ioctl by its request (no typing into a terminal); clone3, whose
// flags the filter cannot read, fails with ENOSYS, on which the C library
// falls back to clone. A call through another ABI than the one built for
// (another AUDIT_ARCH, on x86-64 the x32 numbers) means another table of
// calls, and is denied whatever its number.
//
// Calls that may name another process are judged by that argument: prlimit64
// and setpriority (PRIO_PROCESS) act on the server itself only, and, where no
// Landlock domain scopes signals, tgkill signals its own threads only; the
// rules are built at start with the server's pid. No descriptor gets another
// process for its owner (fcntl F_SETOWN, ioctl FIOSETOWN and the like), whom
// the kernel would signal. mknod and mknodat make no character or block
// device; files, FIFOs and sockets they still make.
//
// A filter sees numbers and arguments, never paths: what the account may open
// it may still open, /proc/PID/mem of its other processes among it. Where the
// kernel has Landlock the session therefore also enters a domain of its own,
// which keeps it from tracing, and so from the memory of, any process outside
// it. From ABI 4 (Linux 6.7) the domain handles no file access, so every path
// is served as before, and from ABI 6 (Linux 6.12) it scopes signals, too.
// At ABI 2 and 3 (Linux 5.19 to 6.6) it handles only the moving of files
// between directories, which one rule grants beneath the root, so renames and
// links across directories work as before. Below ABI 2 there is no domain:
// one of ABI 1 would refuse every such move.
//
// Under AddressSanitizer ptrace stays allowed: LeakSanitizer stops the
// process's threads with it at exit.
//
// Thread contract: Install and EnterDomain apply to the calling thread and the
// threads it starts afterwards, so they are called before any other thread
// exists. Filter and LandlockAbi are safe from any thread.
#ifndef STDSFTP_SERVICE_SANDBOX_H_
#define STDSFTP_SERVICE_SANDBOX_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <span>

namespace stdsftp::sandbox {

// A classic-BPF program over struct seccomp_data. Its jumps are 8 bits wide,
// so it never has more than 256 instructions.
struct Program {
  std::array<sock_filter, 256> code;
  size_t length;
  std::span<const sock_filter> view() const { return {code.data(), length}; }
};

// The filter for this build's architecture, for the process `self`, whose
// Landlock domain scopes signals where `signals_scoped` (tgkill is then left
// to the domain).
Program Filter(pid_t self, bool signals_scoped);

// The Landlock ABI the kernel offers, or 0 where it has none (or an emulator
// does not pass the call on).
int LandlockAbi();

// Enters a Landlock domain built for ABI `abi` (ABI 2 handles the moving of
// files, ABI 4 only scopes tracing, ABI 6 signals as well), once
// no_new_privs is set. Returns 0, EOPNOTSUPP below ABI 2, or the errno of the
// call that failed.
[[nodiscard]] int EnterDomain(int abi);

// Sets no_new_privs, enters the Landlock domain built for ABI `abi` (at most
// the kernel's; a domain refused leaves the filter alone), then installs the
// filter for this process as a seccomp filter. Returns 0 or the errno of the
// call that failed: EINVAL where the kernel has no seccomp filters or an
// emulator refuses them.
[[nodiscard]] int Install(int abi);

// Install(LandlockAbi()).
[[nodiscard]] int Install();

}  // namespace stdsftp::sandbox

#endif  // STDSFTP_SERVICE_SANDBOX_H_
