// SPDX-License-Identifier: MIT
// Test support: a scratch directory, the real server binary on pipes, and a
// small SFTP client that builds request packets and parses replies.
//
// The server command comes from STDSFTP_SERVER (split on blanks, so
// "qemu-arm-static build/armv7/stdsftp" works), defaulting to the native
// build. Every server runs in its own fresh temporary directory.
#ifndef STDSFTP_TESTS_SFTP_CLIENT_H_
#define STDSFTP_TESTS_SFTP_CLIENT_H_

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace stdsftp::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  // One under `base` instead of $TMPDIR or /tmp: on a file system of choice.
  explicit TempDir(std::string_view base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(std::string_view rel) const;
  // Writes a file relative to the directory.
  void Write(std::string_view rel, std::string_view content) const;
  std::string Read(std::string_view rel) const;
  bool Exists(std::string_view rel) const;  // lstat succeeds

 private:
  std::string path_;
};

// Builds request bodies field by field.
class Packet {
 public:
  explicit Packet(uint8_t type) { bytes_.push_back(static_cast<char>(type)); }
  Packet& U8(uint8_t v);
  Packet& U32(uint32_t v);
  Packet& U64(uint64_t v);
  Packet& String(std::string_view s);
  Packet& Raw(std::string_view s);
  // Type byte and body, without the length field.
  const std::string& bytes() const { return bytes_; }
  // With the 4-byte length field in front.
  std::string Framed() const;

 private:
  std::string bytes_;
};

std::string BigEndian32(uint32_t v);

// One reply as read from the server.
struct Reply {
  uint8_t type = 0;
  std::string body;  // after the type byte
  uint32_t id() const;
  // For SSH_FXP_STATUS.
  uint32_t code() const;
  std::string message() const;
  std::string language() const;
  // For SSH_FXP_HANDLE and SSH_FXP_DATA: the one string after the id.
  std::string str() const;
  // The whole packet as it came on the wire, length field included.
  std::string wire() const;
};

struct NameEntry {
  std::string filename, longname;
  std::string attrs;  // raw attribute block bytes
};
// Parses an SSH_FXP_NAME body.
std::vector<NameEntry> ParseNames(const Reply& r);

// A file-status block taken apart (flags 0x0D: size, permissions, times).
struct FileStatus {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t permissions = 0, atime = 0, mtime = 0;
};
FileStatus ParseFileStatus(std::string_view block);

struct ServerOptions {
  std::string cwd;                            // default: the caller's TempDir
  std::map<std::string, std::string> env;     // added or replaced
  std::vector<std::string> unset_env;         // removed
  std::optional<mode_t> umask;                // default 022
  bool close_stdin = false;                   // start with descriptor 0 closed
  bool close_stdout = false;                  // start with descriptor 1 closed
  bool close_stderr = false;                  // start with descriptor 2 closed
  // Standard output a socket, as sshd gives, rather than a pipe.
  bool stdout_socket = false;
  // Standard output a TCP connection on 127.0.0.1, as a server started by
  // inetd or socat for sshfs -o directport has.
  bool stdout_tcp = false;
  // Standard output a pipe that a relay passes on with splice into the pipe
  // the replies are read from.
  bool stdout_relay = false;
  // Standard input and output non-blocking, as a parent may leave them.
  bool nonblocking_stdio = false;
  // Standard output this descriptor (a file, /dev/full), which the caller
  // keeps; no reply can then be received.
  int stdout_fd = -1;
  // RLIMIT_FSIZE for the server, with SIGXFSZ ignored: a write that crosses
  // it is cut short, and the next fails (EFBIG).
  std::optional<rlim_t> file_size_limit;
  std::vector<std::string> extra_args;        // appended to the command line
  // Run the server as this user and group (the tests run as root), for
  // cases that need a refusal.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// The uid and gid of the "nobody" account, for unprivileged runs.
uid_t NobodyUid();
gid_t NobodyGid();

// The server command line: STDSFTP_SERVER split on blanks, or the default.
std::vector<std::string> ServerCommand();
// In a forked child: runs `args` (a server command line), or exits 127.
[[noreturn]] void ExecServer(std::vector<std::string> args);

// The server process on pipes.
class Server {
 public:
  explicit Server(const ServerOptions& opts);
  ~Server();  // kills the process if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  // This end of the pipe to the server's standard input.
  int input() const { return in_; }
  // This end of the server's standard output.
  int output() const { return out_; }

  // Raw bytes to the server's standard input.
  bool Send(std::string_view bytes);
  bool Send(const Packet& p) { return Send(p.Framed()); }
  // Ends the server's input.
  void CloseInput();
  // Stops reading replies and closes our end of its standard output.
  void CloseOutput();

  // The next reply, or nothing when the output ends or the timeout passes.
  std::optional<Reply> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a request and returns its reply (which must come).
  Reply Call(const Packet& p);

  // Everything left on standard output until it ends (raw bytes).
  std::string ReadAllOutput(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process; returns the wait status (as waitpid gives it).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // What the server wrote on standard error (valid after Wait).
  const std::string& err() const { return stderr_; }

 private:
  void DrainStderr();
  bool ReadExact(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::thread relay_;  // with stdout_relay: splices the server's output on
  std::string stderr_;
  bool waited_ = false;
  int status_ = 0;
};

// A server plus a client speaking to it, with request ids handed out in
// order. Request helpers return the reply.
class Client {
 public:
  explicit Client(const TempDir& dir, ServerOptions opts = {});
  Server& server() { return server_; }

  uint32_t NextId() { return ++id_; }
  Reply Init();  // SSH_FXP_INIT version 3
  Reply Stat(std::string_view path);
  Reply Lstat(std::string_view path);
  Reply Open(std::string_view path, uint32_t pflags, uint32_t attr_flags = 0);
  // Opens and expects a handle.
  std::string OpenHandle(std::string_view path, uint32_t pflags);
  Reply Close(std::string_view handle);
  Reply Read(std::string_view handle, uint64_t offset, uint32_t length);
  Reply Write(std::string_view handle, uint64_t offset, std::string_view data);
  Reply Fstat(std::string_view handle);
  Reply Opendir(std::string_view path);
  Reply Readdir(std::string_view handle);
  Reply Remove(std::string_view path);
  Reply Mkdir(std::string_view path, uint32_t attr_flags = 0);
  Reply Rmdir(std::string_view path);
  Reply Realpath(std::string_view path);
  Reply Rename(std::string_view from, std::string_view to);
  Reply Readlink(std::string_view path);
  Reply Symlink(std::string_view target, std::string_view link);
  Reply Setstat(std::string_view path, uint32_t flags, std::string_view data);
  Reply Fsetstat(std::string_view handle, uint32_t flags, std::string_view data);
  Reply Extended(std::string_view name, std::string_view fields);

  // Ends input and waits; returns the wait status.
  int Finish();

 private:
  Server server_;
  uint32_t id_ = 0;
};

// Puts `prefix` in front of the server command (STDSFTP_SERVER, or the
// default) for the servers started while it lives. A prefix that execs what
// follows it (prlimit, env) keeps a qemu command line working.
class ScopedServerPrefix {
 public:
  explicit ScopedServerPrefix(const std::string& prefix);
  ~ScopedServerPrefix();
  ScopedServerPrefix(const ScopedServerPrefix&) = delete;
  ScopedServerPrefix& operator=(const ScopedServerPrefix&) = delete;

 private:
  std::optional<std::string> old_;
};

// Seconds since the epoch of a calendar time in UTC.
time_t Utc(int year, int mon, int day, int hour, int min, int sec);

// Packet builders with an explicit id, for pipelining.
Packet StatPacket(uint8_t type, uint32_t id, std::string_view path);  // any id+path type
Packet ReadPacket(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length);
Packet WritePacket(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data);
Packet ClosePacket(uint32_t id, std::string_view handle);
Packet OpenPacket(uint32_t id, std::string_view path, uint32_t pflags, uint32_t attr_flags = 0);

// The status reply bytes for an id, code and message, framed: for comparing
// exact replies.
std::string StatusWire(uint32_t id, uint32_t code, std::string_view message);

}  // namespace stdsftp::test

#endif  // STDSFTP_TESTS_SFTP_CLIENT_H_
