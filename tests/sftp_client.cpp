// SPDX-License-Identifier: MIT
#include "sftp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#ifndef STDSFTP_DEFAULT_SERVER
// ServerCommand splits this at whitespace, so it may carry arguments. A bare name like this one is
// looked up in PATH by execvp.
#define STDSFTP_DEFAULT_SERVER "stdsftp"
#endif

extern char** environ;

namespace stdsftp::test {
namespace {

// A server that exits early must fail the test, not kill the test program
// with SIGPIPE on our next write to it.
const bool kSigpipeIgnored = [] {
  // With the signal ignored, a write to a pipe whose reader is gone fails with EPIPE, and
  // Server::Send reports that as false.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Big-endian: the bytes 00 00 01 02 give 258. Where fewer than four bytes are left the result is
// 0, so the parsers below read a short reply as zeros instead of running past its end; they cannot
// tell it from a real 0.
uint32_t Load32(std::string_view s, size_t off) {
  if (s.size() < off + 4) return 0;
  // The cast to uint8_t must come first: where char is signed, 0xFF would otherwise widen to
  // 0xFFFFFFFF and swamp the other bytes.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[off + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads a string at *off; advances *off.
std::string TakeString(std::string_view s, size_t* off) {
  uint32_t n = Load32(s, *off);
  // A string cut short moves *off to the end, so whatever is parsed after it comes out empty or
  // zero too, and the loop in ParseNames stops.
  if (s.size() < *off + 4 + n) {
    *off = s.size();
    return {};
  }
  std::string out(s.substr(*off + 4, n));
  *off += 4 + n;
  return out;
}

// Size of an attribute block, counting the flags word itself. Flags 0x5 give 4 + 8 + 4 = 16 bytes,
// and all four bits together give 32. Other bits add nothing.
size_t AttrBlockSize(std::string_view s, size_t off) {
  uint32_t flags = Load32(s, off);
  size_t n = 4;
  if (flags & 0x1) n += 8;
  if (flags & 0x2) n += 8;
  if (flags & 0x4) n += 4;
  if (flags & 0x8) n += 8;
  return n;
}

// For runs as another user: a copy of an executable file in a directory
// everyone may enter, made once per path and test program. Other arguments
// come back unchanged.
std::string ReachableCopy(const std::string& path) {
  // Both statics are used without a lock, so calls must not overlap.
  static std::map<std::string, std::string> copies;
  static std::string dir;
  struct stat st;
  // Every word of the server's command line comes through here. Options, directories and names
  // that are no file from the current directory fail this test and are passed on as they are.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) {
    return path;
  }
  if (auto it = copies.find(path); it != copies.end()) return it->second;
  if (dir.empty()) {
    std::string tmpl = "/tmp/stdsftp-bin-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return path;
    // mkdtemp creates the directory with mode 0700, which would shut out the very user the copy is
    // made for.
    chmod(tmpl.c_str(), 0755);
    dir = tmpl;
    // dir is constructed before this handler is registered, so the handler runs before dir is
    // destroyed. Being static, dir needs no capture, and atexit takes only a plain function
    // pointer.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  // The count keeps two files of the same name apart, as in 0-server and 1-server. A failed copy
  // does not raise it, so the next attempt may meet a leftover under the same name and has to
  // overwrite it.
  std::string copy = dir + "/" + std::to_string(copies.size()) + "-" +
                     std::filesystem::path(path).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return path;
  chmod(copy.c_str(), 0755);
  copies[path] = copy;
  return copy;
}

// A connected pair of TCP sockets on 127.0.0.1: [0] to read, [1] for the
// server.
void TcpPair(int out[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one. getsockname then writes the chosen port back
  // into addr, which is what connect uses below.
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no TCP listener on 127.0.0.1");
  }
  out[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The connection completes in the listener's backlog, before accept is called, so one thread can
  // play both sides.
  if (out[0] < 0 || connect(out[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect on 127.0.0.1");
  }
  out[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (out[1] < 0) throw std::runtime_error("accept failed");
}

}  // namespace

namespace {

std::string TmpBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(TmpBase()) {}

TempDir::TempDir(std::string_view base) {
  // mkdtemp replaces the six X in place, hence the writable string. The base directory must
  // already exist.
  std::string tmpl = std::string(base) + "/stdsftp-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: tests take rights away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before the iterator steps on, which is when it would open the directory, so even
    // one with mode 0 can be entered. Symlinks are left out because chmod follows them and could
    // change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

// Plain joining: a rel that starts with a slash still lands below the directory, whereas
// std::filesystem::path would let it replace the left side.
std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void TempDir::Write(std::string_view rel, std::string_view content) const {
  std::ofstream f(*this / rel, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + (*this / rel));
}

// A missing file reads as an empty string, just like an empty one; Exists tells them apart.
std::string TempDir::Read(std::string_view rel) const {
  std::ifstream f(*this / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDir::Exists(std::string_view rel) const {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat((*this / rel).c_str(), &st) == 0;
}

std::string BigEndian32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// The builders append in call order and return the packet itself, so that fields can be chained in
// the order they have on the wire.
Packet& Packet::U8(uint8_t v) {
  bytes_.push_back(static_cast<char>(v));
  return *this;
}
Packet& Packet::U32(uint32_t v) {
  bytes_ += BigEndian32(v);
  return *this;
}
Packet& Packet::U64(uint64_t v) {
  // High word first: 0x100000002 goes out as the words 1 and 2.
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v));
}
Packet& Packet::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  bytes_ += s;
  return *this;
}
// Adds no length, for fields the caller has already encoded, such as the attribute data in
// Client::Setstat.
Packet& Packet::Raw(std::string_view s) {
  bytes_ += s;
  return *this;
}
std::string Packet::Framed() const {
  // The length does not count its own four bytes. The packet is left unchanged, so it can be
  // framed again.
  return BigEndian32(static_cast<uint32_t>(bytes_.size())) + bytes_;
}

// Receive has taken the type byte off, so the body starts with the id. A version reply has no id,
// and there these four bytes are the version.
uint32_t Reply::id() const { return Load32(body, 0); }
uint32_t Reply::code() const { return Load32(body, 4); }
std::string Reply::message() const {
  size_t off = 8;
  return TakeString(body, &off);
}
std::string Reply::language() const {
  size_t off = 8;
  // Called only to move off past the message; the language string follows it.
  TakeString(body, &off);
  return TakeString(body, &off);
}
std::string Reply::str() const {
  size_t off = 4;
  return TakeString(body, &off);
}
std::string Reply::wire() const {
  // The added 1 is the type byte, which Receive keeps apart from the body. The result can be
  // compared with what StatusWire builds.
  return BigEndian32(static_cast<uint32_t>(body.size() + 1)) +
         std::string(1, static_cast<char>(type)) + body;
}

std::vector<NameEntry> ParseNames(const Reply& r) {
  std::vector<NameEntry> out;
  uint32_t count = Load32(r.body, 4);
  size_t off = 8;
  // The test on off ends the loop when the count promises more entries than the body holds; a
  // corrupt count could otherwise add billions of empty ones.
  for (uint32_t i = 0; i < count && off < r.body.size(); ++i) {
    NameEntry e;
    e.filename = TakeString(r.body, &off);
    e.longname = TakeString(r.body, &off);
    size_t n = AttrBlockSize(r.body, off);
    // substr clips n at the end of the body, and off is at most the body's size here, so a cut
    // entry gives short or empty attrs and does not throw. Adding n may then carry off past the
    // end, which stops the loop.
    e.attrs = r.body.substr(off, n);
    off += n;
    out.push_back(std::move(e));
  }
  return out;
}

// The offsets are fixed and fit a block with flags 0x1, 0x4 and 0x8 set but not 0x2, 24 bytes in
// all. With 0x2 set, everything after the size would sit 8 bytes further on. b must start at the
// flags word, not at the reply's id.
FileStatus ParseFileStatus(std::string_view b) {
  FileStatus fs;
  fs.flags = Load32(b, 0);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  fs.size = uint64_t{Load32(b, 4)} << 32 | Load32(b, 8);
  fs.permissions = Load32(b, 12);
  fs.atime = Load32(b, 16);
  fs.mtime = Load32(b, 20);
  return fs;
}

uid_t NobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

gid_t NobodyGid() {
  struct group* gr = getgrnam("nogroup");
  return gr ? gr->gr_gid : 65534;
}

// Reads the environment on each call, so a ScopedServerPrefix affects the servers started while it
// lives. Words are split at whitespace with no quoting, so a path with a space in it would come
// apart.
std::vector<std::string> ServerCommand() {
  const char* env = std::getenv("STDSFTP_SERVER");
  std::string cmd = env && *env ? env : STDSFTP_DEFAULT_SERVER;
  std::vector<std::string> argv;
  std::istringstream ss(cmd);
  for (std::string w; ss >> w;) argv.push_back(w);
  return argv;
}

void ExecServer(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay alive and unchanged until the
  // exec.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // _exit, not exit: the forked child must not run the test program's atexit handlers, one of
  // which deletes the copied executables, nor flush its buffered output a second time.
  _exit(127);
}

Server::Server(const ServerOptions& opts) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC the server would inherit the write end of its own input and never see it
  // end. The dup2 calls in the child clear the flag on 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  // out[0] is ours to read, out[1] the server's standard output.
  if (opts.stdout_fd >= 0) {
    out[0] = -1;
    // A duplicate, so that closing out[1] below leaves the caller's descriptor open. With out[0]
    // at -1, Receive and ReadAllOutput return at once with nothing.
    out[1] = fcntl(opts.stdout_fd, F_DUPFD_CLOEXEC, 3);
  } else if (opts.stdout_socket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
      throw std::runtime_error("socketpair failed");
    }
  } else if (opts.stdout_tcp) {
    TcpPair(out);
  } else if (opts.stdout_relay) {
    // The server writes into one pipe; the relay moves its pages on into
    // the pipe read here, as a splicing peer would.
    int server_side[2];
    if (pipe2(server_side, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const int from = server_side[0], to = out[1];
    out[1] = server_side[1];
    // The thread owns both descriptors. It stops when the server's end is closed and the pipe is
    // empty, or when a write fails because the reader is gone. Closing them passes the end on to
    // either side.
    relay_ = std::thread([from, to] {
      for (;;) {
        ssize_t n = splice(from, nullptr, to, nullptr, 1 << 16, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      close(from);
      close(to);
    });
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (out[1] < 0) throw std::runtime_error("no standard output for the server");
  std::vector<std::string> args = ServerCommand();
  for (const std::string& a : opts.extra_args) args.push_back(a);
  // Done before the fork, so that the list of copies and their removal at exit belong to the test
  // program and later servers reuse them.
  if (opts.uid) {
    // The build tree may sit where another user cannot reach it.
    for (std::string& a : args) a = ReachableCopy(a);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    // A fixed default keeps the modes of created files independent of the umask the tests were
    // started with.
    umask(opts.umask.value_or(022));
    // Names are removed before others are set, so one that is in both lists ends up set.
    for (const std::string& name : opts.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    if (!opts.cwd.empty() && opts.env.count("PWD") == 0) setenv("PWD", opts.cwd.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);  // the server must restore the default itself
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the server.
    if (opts.file_size_limit) {
      // Ignored signals stay ignored across exec.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {*opts.file_size_limit, *opts.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    }
    // Groups go first: once setuid has given up root, the process may no longer change them.
    if (opts.gid && (setgroups(0, nullptr) != 0 || setgid(*opts.gid) != 0)) _exit(126);
    if (opts.uid && setuid(*opts.uid) != 0) _exit(126);
    if (opts.nonblocking_stdio) {
      // The flag belongs to the open file, not to the descriptor. The test's own pipe ends are
      // separate open files and stay blocking, but a caller's stdout_fd shares the flag.
      for (int fd : {0, 1}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Closed last, because the dup2 and fcntl calls above need these descriptors.
    if (opts.close_stdin) close(0);
    if (opts.close_stdout) close(1);
    if (opts.close_stderr) close(2);
    ExecServer(std::move(args));
  }
  // The parent must drop the server's ends. Holding out[1] would keep reads of out_ from ever
  // seeing the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errfd_ = err[0];
}

Server::~Server() {
  // Once Wait has reaped the process its id may belong to another, so it must not be signalled
  // again.
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  for (int fd : {in_, out_, errfd_}) {
    if (fd >= 0) close(fd);
  }
  // With both ends gone the relay's splice ends.
  if (relay_.joinable()) relay_.join();
}

// Loops over short writes and blocks while the pipe is full; there is no timeout. False means the
// server's input is closed or the write failed.
bool Server::Send(std::string_view bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + put, bytes.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    put += static_cast<size_t>(n);
  }
  return true;
}

void Server::CloseInput() {
  if (in_ >= 0) close(in_);
  // -1 makes a second call do nothing and keeps the destructor from closing a number that has been
  // reused since.
  in_ = -1;
}

void Server::CloseOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// The deadline is a point in time, so however many pieces the bytes come in, they share one wait.
// On failure the bytes already read are lost, and the stream is no longer at a packet's start.
bool Server::ReadExact(char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {out_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t r = read(out_, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Length and body share one deadline. A timeout, the end of the output, a read error and a zero
// length all give nullopt.
std::optional<Reply> Server::Receive(std::chrono::milliseconds timeout) {
  if (out_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char len[4];
  if (!ReadExact(len, 4, deadline)) return std::nullopt;
  uint32_t n = Load32(std::string_view(len, 4), 0);
  if (n == 0) return std::nullopt;
  std::string packet(n, '\0');
  if (!ReadExact(packet.data(), n, deadline)) return std::nullopt;
  Reply r;
  r.type = static_cast<uint8_t>(packet[0]);
  r.body = packet.substr(1);
  return r;
}

// Takes the next reply without comparing ids, so replies to earlier Sends must have been received
// first. On failure the test is marked failed but goes on with an empty Reply.
Reply Server::Call(const Packet& p) {
  EXPECT_TRUE(Send(p));
  std::optional<Reply> r = Receive();
  EXPECT_TRUE(r.has_value()) << "no reply";
  return r.value_or(Reply{});
}

// Returns what arrived until the output ended, a read failed or time ran out; the result does not
// say which.
std::string Server::ReadAllOutput(std::chrono::milliseconds timeout) {
  std::string all;
  if (out_ < 0) return all;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {out_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t r = read(out_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    all.append(buf, static_cast<size_t>(r));
  }
  return all;
}

void Server::DrainStderr() {
  if (errfd_ < 0) return;
  char buf[4096];
  // Another process may still hold the write end, and a blocking read would then wait for it. This
  // way an empty pipe ends the loop.
  fcntl(errfd_, F_SETFL, O_NONBLOCK);
  for (;;) {
    ssize_t r = read(errfd_, buf, sizeof buf);
    if (r <= 0) break;
    stderr_.append(buf, static_cast<size_t>(r));
  }
}

// Returns the raw waitpid status, to be taken apart with WIFEXITED and its like. Later calls
// return the same value.
int Server::Wait(std::chrono::milliseconds timeout) {
  if (waited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polling with WNOHANG leaves room for the deadline, which a blocking waitpid would not. It
    // comes before the time check, so a server that has already exited is never reported late.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "server did not exit in time";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waited_ = true;
  DrainStderr();
  return status_;
}

Client::Client(const TempDir& dir, ServerOptions opts)
    : server_([&] {
        if (opts.cwd.empty()) opts.cwd = dir.path();
        return opts;
      }()) {}

// INIT carries the protocol version, 3, where the other requests have an id, so NextId is not
// used.
Reply Client::Init() { return server_.Call(Packet(1).U32(3)); }

// Serves every request made of an id and one string, among them opendir, remove, rmdir, realpath
// and readlink. The chain yields a reference to a temporary, and std::move spares copying its
// bytes.
Packet StatPacket(uint8_t type, uint32_t id, std::string_view path) {
  return std::move(Packet(type).U32(id).String(path));
}
Packet ReadPacket(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length) {
  return std::move(Packet(5).U32(id).String(handle).U64(offset).U32(length));
}
Packet WritePacket(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data) {
  return std::move(Packet(6).U32(id).String(handle).U64(offset).String(data));
}
Packet ClosePacket(uint32_t id, std::string_view handle) {
  return std::move(Packet(4).U32(id).String(handle));
}
Packet OpenPacket(uint32_t id, std::string_view path, uint32_t pflags, uint32_t attr_flags) {
  return std::move(Packet(3).U32(id).String(path).U32(pflags).U32(attr_flags));
}

Reply Client::Stat(std::string_view p) { return server_.Call(StatPacket(17, NextId(), p)); }
Reply Client::Lstat(std::string_view p) { return server_.Call(StatPacket(7, NextId(), p)); }
Reply Client::Open(std::string_view p, uint32_t pflags, uint32_t attr_flags) {
  return server_.Call(OpenPacket(NextId(), p, pflags, attr_flags));
}
std::string Client::OpenHandle(std::string_view p, uint32_t pflags) {
  Reply r = Open(p, pflags);
  // 102 is the HANDLE reply. Any other type fails the test with the server's message and gives an
  // empty handle.
  EXPECT_EQ(r.type, 102) << "open " << p << ": " << r.message();
  return r.type == 102 ? r.str() : std::string();
}
Reply Client::Close(std::string_view h) { return server_.Call(ClosePacket(NextId(), h)); }
Reply Client::Read(std::string_view h, uint64_t off, uint32_t len) {
  return server_.Call(ReadPacket(NextId(), h, off, len));
}
Reply Client::Write(std::string_view h, uint64_t off, std::string_view data) {
  return server_.Call(WritePacket(NextId(), h, off, data));
}
Reply Client::Fstat(std::string_view h) { return server_.Call(Packet(8).U32(NextId()).String(h)); }
Reply Client::Opendir(std::string_view p) { return server_.Call(StatPacket(11, NextId(), p)); }
Reply Client::Readdir(std::string_view h) { return server_.Call(Packet(12).U32(NextId()).String(h)); }
Reply Client::Remove(std::string_view p) { return server_.Call(StatPacket(13, NextId(), p)); }
Reply Client::Mkdir(std::string_view p, uint32_t attr_flags) {
  return server_.Call(Packet(14).U32(NextId()).String(p).U32(attr_flags));
}
Reply Client::Rmdir(std::string_view p) { return server_.Call(StatPacket(15, NextId(), p)); }
Reply Client::Realpath(std::string_view p) { return server_.Call(StatPacket(16, NextId(), p)); }
Reply Client::Rename(std::string_view a, std::string_view b) {
  return server_.Call(Packet(18).U32(NextId()).String(a).String(b));
}
Reply Client::Readlink(std::string_view p) { return server_.Call(StatPacket(19, NextId(), p)); }
Reply Client::Symlink(std::string_view target, std::string_view link) {
  // The target goes first, the order OpenSSH uses, where the protocol draft has the link first.
  return server_.Call(Packet(20).U32(NextId()).String(target).String(link));
}
// data must hold just the fields that flags announce, already encoded and in protocol order: flags
// 0x4 call for four bytes, the permissions.
Reply Client::Setstat(std::string_view p, uint32_t flags, std::string_view data) {
  return server_.Call(Packet(9).U32(NextId()).String(p).U32(flags).Raw(data));
}
Reply Client::Fsetstat(std::string_view h, uint32_t flags, std::string_view data) {
  return server_.Call(Packet(10).U32(NextId()).String(h).U32(flags).Raw(data));
}
Reply Client::Extended(std::string_view name, std::string_view fields) {
  return server_.Call(Packet(200).U32(NextId()).String(name).Raw(fields));
}

int Client::Finish() {
  // The end of its input is what tells the server to finish; without it Wait would run into its
  // timeout.
  server_.CloseInput();
  return server_.Wait();
}

ScopedServerPrefix::ScopedServerPrefix(const std::string& prefix) {
  // Saved before the variable is overwritten. An empty value is kept apart from an unset one, so
  // the destructor restores either exactly.
  if (const char* old = std::getenv("STDSFTP_SERVER")) old_ = old;
  std::string cmd = prefix;
  // ServerCommand still sees the old value here: the prefix "strace -f" before "stdsftp" gives
  // "strace -f stdsftp". Nested scopes stack up and must end in reverse order.
  for (const std::string& w : ServerCommand()) cmd += " " + w;
  setenv("STDSFTP_SERVER", cmd.c_str(), 1);
}

ScopedServerPrefix::~ScopedServerPrefix() {
  if (old_) {
    setenv("STDSFTP_SERVER", old_->c_str(), 1);
  } else {
    unsetenv("STDSFTP_SERVER");
  }
}

time_t Utc(int year, int mon, int day, int hour, int min, int sec) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever TZ says, unlike mktime. Utc(1970, 1, 2, 0, 0, 0) gives
  // 86400.
  return timegm(&tm);
}

// The exact bytes of a STATUS reply with an empty language string, which still takes up its four
// length bytes.
std::string StatusWire(uint32_t id, uint32_t code, std::string_view message) {
  Packet p(101);
  p.U32(id).U32(code).String(message).String("");
  return p.Framed();
}

}  // namespace stdsftp::test
