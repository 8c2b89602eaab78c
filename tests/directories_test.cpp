// SPDX-License-Identifier: MIT
// The long name of a directory entry, in process: exact texts for a chosen
// "now" and time zone.
#include "service/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sftp_client.h"

namespace stdsftp {
namespace {

using test::Utc;

// Sets TZ for one test and restores it afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    SetZone("");
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct stat Entry(mode_t mode, off_t size, time_t mtime, long nsec = 0,
                  nlink_t nlink = 1) {
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  st.st_mtim = {mtime, nsec};
  st.st_nlink = nlink;
  st.st_uid = 1000;
  st.st_gid = 1000;
  return st;
}

const struct timespec kNow = {Utc(2024, 4, 1, 12, 0, 0), 500000000};

using LongNameTest = ZoneTest;

TEST_F(LongNameTest, FileAndSpoolDirectory) {
  EXPECT_EQ(
      LongName("notes.txt",
               Entry(S_IFREG | 0644, 1234, Utc(2024, 3, 5, 14, 7, 42)), kNow),
      "-rw-r--r--    1 root     root         1234 Mar  5 14:07 notes.txt");
  EXPECT_EQ(
      LongName("spool",
               Entry(S_IFDIR | 01777, 4096, Utc(2021, 11, 23, 9, 30, 0), 0, 5),
               kNow),
      "drwxrwxrwt    0 root     root         4096 Nov 23  2021 spool");
}

TEST_F(LongNameTest, TypeWords) {
  const struct {
    mode_t mode;
    const char* word;
  } kCases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFCHR | 0620, "crw--w----"},
      {S_IFBLK | 0660, "brw-rw----"},
      {S_IFSOCK | 0755, "srwxr-xr-x"},
      {S_IFIFO | 0600, "prw-------"},
      {0644, "-rw-r--r--"},  // no known type: shown as a regular file
      {S_IFREG | 0, "----------"},
      {S_IFREG | 04744, "-rwsr--r--"},
      {S_IFREG | 04644, "-rwSr--r--"},
      {S_IFREG | 02754, "-rwxr-sr--"},
      {S_IFREG | 02744, "-rwxr-Sr--"},
      {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFDIR | 01776, "drwxrwxrwT"},
      {S_IFREG | 07000, "---S--S--T"},
      {S_IFREG | 07777, "-rwsrwsrwt"},
      {S_IFREG | 0111, "---x--x--x"},
      {S_IFREG | 0421, "-r---w---x"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.word);
    EXPECT_EQ(LongName("n", Entry(k.mode, 0, kNow.tv_sec), kNow).substr(0, 10),
              k.word);
  }
}

// Directories count 0 links, everything else 1, whatever the real count.
TEST_F(LongNameTest, LinkCountAndSizeColumns) {
  const time_t t = Utc(2024, 3, 31, 8, 5, 0);
  EXPECT_EQ(LongName("d", Entry(S_IFDIR | 0755, 4096, t, 0, 42), kNow),
            "drwxr-xr-x    0 root     root         4096 Mar 31 08:05 d");
  EXPECT_EQ(LongName("f", Entry(S_IFREG | 0644, 0, t, 0, 7), kNow),
            "-rw-r--r--    1 root     root            0 Mar 31 08:05 f");
  EXPECT_EQ(LongName("l", Entry(S_IFLNK | 0777, 3, t, 0, 1), kNow),
            "lrwxrwxrwx    1 root     root            3 Mar 31 08:05 l");
  EXPECT_EQ(LongName("big", Entry(S_IFREG | 0644, 123456789012, t), kNow),
            "-rw-r--r--    1 root     root     123456789012 Mar 31 08:05 big");
  EXPECT_EQ(
      LongName("max", Entry(S_IFREG | 0644, 9223372036854775807, t), kNow),
      "-rw-r--r--    1 root     root     9223372036854775807 Mar 31 08:05 max");
}

// The name is printed byte for byte, blanks, zero-free binary and all.
TEST_F(LongNameTest, NameBytes) {
  const std::string name = "a b\t\xff\xfe%s%d";
  EXPECT_EQ(
      LongName(name, Entry(S_IFREG | 0644, 1, Utc(2024, 1, 9, 23, 59, 59)),
               kNow),
      "-rw-r--r--    1 root     root            1 Jan  9 23:59 " + name);
  std::string appended = "prefix:";
  AppendLongName(&appended, "x",
                 Entry(S_IFREG | 0644, 1, Utc(2024, 1, 9, 23, 59, 59)), kNow);
  EXPECT_EQ(appended,
            "prefix:-rw-r--r--    1 root     root            1 Jan  9 23:59 x");
}

// Strictly older than now - 15,768,000 s, to the nanosecond, shows the year;
// the limit itself and anything later, the future included, the time.
TEST_F(LongNameTest, AgeThresholdToTheNanosecond) {
  const time_t limit = kNow.tv_sec - 15768000;  // 2023-10-02 00:00:00 UTC
  const struct {
    time_t sec;
    long nsec;
    const char* when;
  } kCases[] = {
      {limit, kNow.tv_nsec, "Oct  2 00:00"},
      {limit, kNow.tv_nsec + 1, "Oct  2 00:00"},
      {limit, kNow.tv_nsec - 1, "Oct  2  2023"},
      {limit - 1, kNow.tv_nsec, "Oct  1  2023"},
      {limit - 1, 999999999, "Oct  1  2023"},
      {limit + 1, 0, "Oct  2 00:00"},
      {kNow.tv_sec + 10 * 15768000, 0, "Mar 31 12:00"},  // five years ahead
      {Utc(1969, 12, 31, 23, 59, 59), 0, "Dec 31  1969"},
      {Utc(2040, 6, 15, 12, 34, 56), 0, "Jun 15 12:34"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.when);
    EXPECT_EQ(LongName("f", Entry(S_IFREG | 0644, 0, k.sec, k.nsec), kNow),
              std::string("-rw-r--r--    1 root     root            0 ") +
                  k.when + " f");
  }
  // Seen from 2041, a 2040 time is old and shows its year.
  const struct timespec later = {Utc(2041, 1, 1, 0, 0, 0), 0};
  EXPECT_EQ(
      LongName("f", Entry(S_IFREG | 0644, 0, Utc(2040, 6, 15, 12, 34, 56)),
               later),
      "-rw-r--r--    1 root     root            0 Jun 15  2040 f");
}

// Years at the ends of what a tm holds, seen from the last instant it holds
// (year 2^31 - 1 + 1900 ends at 67768036191676799): printed whole, never
// wrapped past 2^31 - 1.
TEST_F(LongNameTest, YearsAtTheEndsOfTheCalendar) {
  const struct timespec last = {67768036191676799, 999999999};
  const struct {
    time_t sec;
    const char* when;
  } kCases[] = {
      {67768036160140800, "Jan  1 2147485547"},   // 365 days before the last
      {67768036191676799, "Dec 31 23:59"},        // the last itself
      {-67768040609740800, "Jan  1 -2147481748"},  // the first
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.when);
    EXPECT_EQ(LongName("f", Entry(S_IFREG | 0644, 0, k.sec), last),
              std::string("-rw-r--r--    1 root     root            0 ") +
                  k.when + " f");
  }
}

// Local time of the zone TZ names; empty or unloadable means UTC.
TEST_F(LongNameTest, TimeZones) {
  const struct stat st = Entry(S_IFREG | 0644, 0, Utc(2024, 3, 31, 20, 30, 0));
  const struct {
    const char* tz;
    const char* when;
  } kCases[] = {
      {"", "Mar 31 20:30"},
      {"UTC", "Mar 31 20:30"},
      {"Asia/Tokyo", "Apr  1 05:30"},
      {":Asia/Tokyo", "Apr  1 05:30"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Apr  1 05:30"},
      {"America/New_York", "Mar 31 16:30"},  // daylight saving time
      {"No/Such_Zone", "Mar 31 20:30"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string("TZ=") + k.tz);
    SetZone(k.tz);
    EXPECT_EQ(LongName("f", st, kNow),
              std::string("-rw-r--r--    1 root     root            0 ") +
                  k.when + " f");
  }
}

}  // namespace
}  // namespace stdsftp
