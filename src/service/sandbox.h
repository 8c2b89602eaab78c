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
// A filter sees numbers and arguments, never paths: what the account may open
// it may still open, /proc/PID/mem of its other processes among it. Where the
// kernel has Landlock ABI 4 (Linux 6.7) the session also enters a Landlock
// domain of its own, which handles no file access (so every path is served as
// before) and keeps the session from tracing, and so from the memory of, any
// process outside it; from ABI 6 (Linux 6.12) from signalling one, too.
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

#include <span>

namespace stdsftp::sandbox {

// The classic-BPF program over struct seccomp_data, for this build's
// architecture.
std::span<const sock_filter> Filter();

// The Landlock ABI the kernel offers, or 0 where it has none (or an emulator
// does not pass the call on).
int LandlockAbi();

// Enters a Landlock domain built for ABI `abi` (ABI 4 scopes tracing, ABI 6
// signals as well), once no_new_privs is set. Returns 0, EOPNOTSUPP below ABI
// 4, or the errno of the call that failed.
[[nodiscard]] int EnterDomain(int abi);

// Sets no_new_privs, enters the Landlock domain where the kernel can (a
// domain refused leaves the filter alone), then installs Filter() as a
// seccomp filter. Returns 0 or the errno of the call that failed: EINVAL
// where the kernel has no seccomp filters or an emulator refuses them.
[[nodiscard]] int Install();

}  // namespace stdsftp::sandbox

#endif  // STDSFTP_SERVICE_SANDBOX_H_
