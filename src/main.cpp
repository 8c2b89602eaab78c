// SPDX-License-Identifier: MIT
// stdsftp: an SFTP version 3 server on standard input and standard output,
// started by an SSH server as its sftp subsystem.
#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "rw.h"
#include "service/sandbox.h"
#include "service/session.h"
#include "service/status.h"
#include "service/sys.h"

// No exception is meant to leave main; should one, the process ends at once,
// as with any other fatal fault. Naming the C++ runtime's handler here keeps
// its verbose default out of the static executable, and with it the symbol
// demangler that default prints with, tens of KiB on every target.
namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1

namespace {

namespace sys = stdsftp::sys;

// A closed descriptor 1 or 2 would be taken by the first file a peer opens,
// and replies would land in that file: hold both with /dev/null instead.
// Descriptor 0 is left as it is, so a closed input is reported.
void HoldStandardDescriptors() {
  for (int fd : {1, 2}) {
    if (sys::IsOpen(fd)) continue;
    sys::Fd null;
    if (sys::Open("/dev/null", O_RDWR, 0, &null) != 0) continue;
    if (null.get() == fd) {
      (void)null.Release();  // it is the descriptor to hold
    } else {
      // Without /dev/null in its place the descriptor stays closed, as the
      // parent left it: nothing better is at hand.
      (void)sys::Dup2(null.get(), fd);
    }
  }
}

// A closed standard output ends the process by SIGPIPE, whatever the parent
// left the signal's disposition or mask at. A failure leaves what the parent
// chose, which then decides.
void RestoreSigpipe() { (void)sys::DefaultSignal(SIGPIPE); }

// Where the input is a pipe (dropbear, OpenSSH's sshd on Linux, sftp -D), a
// larger one lets the SSH server write further ahead while requests are
// carried out, and each read take more: fewer wake-ups on both sides. The
// output likewise: a pipe of the default 16 pages holds less than two 32 KiB
// DATA replies, so a download sleeps on a full output after every second
// reply and needs the peer to wake it again; with room for several the peer
// takes many replies a read, and the session writes on meanwhile. A pipe the
// system will not grow (an account past its pipe allowance) stays as it is.
void GrowPipe(int fd) {
  constexpr size_t kWanted = 256 << 10;
  size_t have;
  if (sys::PipeSize(fd, &have) == 0 && have < kWanted) {
    (void)sys::SetPipeSize(fd, kWanted, &have);
  }
}

}  // namespace

int main() {
  HoldStandardDescriptors();
  RestoreSigpipe();
  GrowPipe(0);
  GrowPipe(1);
  // The time zone is read now, while there is memory to read it: the fatal
  // line may have to be stamped when none is left.
  struct tm now {};
  sys::LocalTime(sys::Now().tv_sec, &now);
  // Before the first byte of the peer's, and before any thread exists: the
  // filter covers only the threads started after it. A kernel without
  // seccomp filters, or an emulator, refuses it with EINVAL and the session
  // runs without. Any other failure means a kernel that could confine the
  // session and did not: nothing has been read yet, so stopping costs no
  // request.
  if (int err = stdsftp::sandbox::Install(); err != 0 && err != EINVAL) {
    stdsftp::FatalLine("sandbox: " + stdsftp::ErrnoText(err));
  }
  try {
    stdsftp::rw stream;
    stdsftp::Session session(stream);
    stdsftp::Outcome end = session.Run();
    if (end && !end->IsEof()) stdsftp::FatalLine(end->Text());
  } catch (const std::system_error& e) {
    // The C library could not give a lock or a thread what it needs.
    stdsftp::FatalLine("thread: " + stdsftp::ErrnoText(e.code().value()));
  } catch (const std::bad_alloc&) {
    stdsftp::FatalLine("cannot allocate memory");
  }
  return 0;
}
