// SPDX-License-Identifier: MIT
// Shared assertions for the tests.
#ifndef STDSFTP_TESTS_TEST_UTIL_H_
#define STDSFTP_TESTS_TEST_UTIL_H_

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sftp_client.h"

// Expects an SSH_FXP_STATUS reply with this code and message.
#define EXPECT_STATUS(reply, want_code, want_message)        \
  do {                                                       \
    const ::stdsftp::test::Reply& r_ = (reply);              \
    EXPECT_EQ(r_.type, 101) << "not a status reply";         \
    EXPECT_EQ(r_.code(), (want_code)) << r_.message();       \
    EXPECT_EQ(r_.message(), (want_message));                 \
    EXPECT_EQ(r_.language(), "");                            \
  } while (0)

#define EXPECT_OK(reply) EXPECT_STATUS(reply, 0u, "")

namespace stdsftp::test {

// A wait status in words: "exit 1", "signal 9".
inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Whether a wait status is an exit with `code`; says how the process ended
// otherwise: EXPECT_TRUE(ExitedWith(c.Finish(), 0)).
inline ::testing::AssertionResult ExitedWith(int status, int code) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << DescribeStatus(status) << ", not exit " << code;
}

// The fatal line: "YYYY/MM/DD hh:mm:ss <text>\n", nothing else on stderr.
inline void ExpectFatalLine(const std::string& err, std::string_view text) {
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d $)");
  ASSERT_GE(err.size(), 20u) << "stderr: " << err;
  EXPECT_TRUE(std::regex_match(err.substr(0, 20), kStamp)) << "stderr: " << err;
  EXPECT_EQ(err.substr(20), std::string(text) + "\n");
}

inline std::string Printable(char ch) {
  if (ch >= 0x20 && ch < 0x7f) return std::string("'") + ch + "'";
  static const char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(ch);
  return std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
}

// Whether data bytes are the ones wanted; says how they differ otherwise.
inline ::testing::AssertionResult SameBytes(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  ::testing::AssertionResult fail = ::testing::AssertionFailure();
  if (got.size() != want.size()) fail << got.size() << " bytes, not " << want.size() << "; ";
  const size_t n = std::min(got.size(), want.size());
  size_t first = n, differ = 0;
  for (size_t i = 0; i < n; ++i) {
    if (got[i] == want[i]) continue;
    if (differ++ == 0) first = i;
  }
  fail << differ << " of the first " << n << " differ";
  if (first < n) fail << ", from byte " << first << ": " << Printable(got[first]) << " for " << Printable(want[first]);
  return fail;
}

// Whether the server runs under an emulator, which is slower by far.
inline bool UnderQemu() {
  const char* s = std::getenv("STDSFTP_SERVER");
  return s != nullptr && std::string(s).find("qemu") != std::string::npos;
}

}  // namespace stdsftp::test

#endif  // STDSFTP_TESTS_TEST_UTIL_H_
