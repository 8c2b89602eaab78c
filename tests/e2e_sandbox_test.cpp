// A real session runs confined: every thread of the server under a seccomp
// filter, with no_new_privs.
#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace stdsftp::test {
namespace {

// The value of `field` in a /proc status file, or "" without it.
std::string StatusField(const std::string& status, const std::string& field) {
  std::ifstream f(status);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    size_t at = line.find_first_not_of(" \t", field.size() + 1);
    return at == std::string::npos ? "" : line.substr(at);
  }
  return "";
}

std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return out;
}

TEST(SandboxedSession, EveryThreadUnderTheFilter) {
  for (const std::string& w : ServerCommand()) {
    // The process would be the emulator's, which refuses filters.
    if (w.find("qemu") != std::string::npos)
      GTEST_SKIP() << "server under an emulator";
  }
  TempDir dir;
  dir.Write("f", std::string(65536, 'x'));
  Client c(dir);
  ASSERT_EQ(c.Init().type, 2);
  std::string h = c.OpenHandle("f", 0x01);
  ASSERT_EQ(c.Read(h, 0, 32768).type, 103);
  const pid_t pid = c.server().pid();
  EXPECT_EQ(
      StatusField("/proc/" + std::to_string(pid) + "/status", "NoNewPrivs"),
      "1");
  // Workers, where reads had to wait for storage, as well as the main thread.
  std::vector<std::string> tasks = Tasks(pid);
  EXPECT_FALSE(tasks.empty());
  for (const std::string& t : tasks) {
    SCOPED_TRACE(t);
    EXPECT_EQ(StatusField(t + "/status", "Seccomp"), "2");
  }
  EXPECT_OK(c.Close(h));
  EXPECT_EQ(c.Finish(), 0);
}

}  // namespace
}  // namespace stdsftp::test
