// SPDX-License-Identifier: MIT
// The sandbox: a seccomp filter, installed before the first byte of a peer's
// is read, under which the system calls a session never makes and that a
// peer who took over the process would want fail with EPERM: starting
// programs, network connections, tracing other processes, mounts, kernel
// modules, reboots and the like. It is a deny list: every other call is
// allowed, so a C library that makes calls not foreseen here keeps working.
// A call through another ABI than the one built for (another AUDIT_ARCH, on
// x86-64 the x32 numbers) means another table of calls, and is denied
// whatever its number.
//
// Under AddressSanitizer ptrace stays allowed: LeakSanitizer stops the
// process's threads with it at exit to look for leaks.
//
// Thread contract: Install applies to the calling thread and the threads it
// starts afterwards, so it is called before any other thread exists. Filter
// is a constant, safe from any thread.
#ifndef STDSFTP_SERVICE_SANDBOX_H_
#define STDSFTP_SERVICE_SANDBOX_H_

#include <linux/filter.h>

#include <span>

namespace stdsftp::sandbox {

// The classic-BPF program over struct seccomp_data, for this build's
// architecture.
std::span<const sock_filter> Filter();

// Sets no_new_privs, then installs Filter() as a seccomp filter. Returns 0 or
// the errno of the call that failed: EINVAL where the kernel has no seccomp
// filters or an emulator refuses them.
[[nodiscard]] int Install();

}  // namespace stdsftp::sandbox

#endif  // STDSFTP_SERVICE_SANDBOX_H_
