// SPDX-License-Identifier: MIT
// stdsftp: an SFTP version 3 server on standard input and standard output,
// started by an SSH server as its sftp subsystem.
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "main.h"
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

// The fatal line: local date and time, the text, a line feed. Allocates
// nothing, so that it can report exhausted memory.
[[noreturn]] void Fatal(std::string_view text) {
  struct tm tm {};
  sys::LocalTime(sys::Now().tv_sec, &tm);
  char stamp[96];
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
  struct iovec line[3] = {
      {stamp, n > 0 ? std::min(static_cast<size_t>(n), sizeof stamp - 1) : 0},
      {const_cast<char*>(text.data()), text.size()},
      {const_cast<char*>("\n"), text.empty() || text.back() != '\n' ? 1u : 0u},
  };
  // One write; the process ends right after it, so a failure changes nothing.
  size_t done;
  (void)sys::Writev(2, line, 3, &done);
  sys::Exit(1);
}

}  // namespace

int main() {
  HoldStandardDescriptors();
  RestoreSigpipe();
  // The time zone is read now, while there is memory to read it: the fatal
  // line may have to be stamped when none is left.
  struct tm now {};
  sys::LocalTime(sys::Now().tv_sec, &now);
  try {
    stdsftp::rw stream;
    stdsftp::Session session(stream);
    stdsftp::Outcome end = session.Run();
    if (end && !end->IsEof()) Fatal(end->Text());
  } catch (const std::system_error& e) {
    // The C library could not give a lock or a thread what it needs.
    Fatal("thread: " + stdsftp::ErrnoText(e.code().value()));
  } catch (const std::bad_alloc&) {
    Fatal("cannot allocate memory");
  }
  return 0;
}
