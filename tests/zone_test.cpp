// SPDX-License-Identifier: MIT
// Time zones: local times from zone files and their rules agree with the C
// library's localtime_r for the same file, second for second around every
// change, across centuries before and after the changes the files list;
// malformed files are refused; dates far from now match gmtime_r.
#include "service/zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace stdsftp {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string Fields(const struct tm& t) {
  return std::to_string(t.tm_year + 1900LL) + "-" + std::to_string(t.tm_mon + 1) + "-" +
         std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + ":" +
         std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec) + " wday " +
         std::to_string(t.tm_wday) + " yday " + std::to_string(t.tm_yday) + " dst " +
         std::to_string(t.tm_isdst) + " off " + std::to_string(t.tm_gmtoff);
}

// What the C library makes of `t` in the zone TZ names, or "none".
std::string Library(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm out;
  return localtime_r(&tt, &out) != nullptr ? Fields(out) : "none";
}

std::string Ours(const Zone& zone, int64_t t) {
  struct tm out;
  return zone.LocalTime(t, &out) ? Fields(out) : "none";
}

// Sets TZ for the C library, and puts it back afterwards.
class WithTz {
 public:
  explicit WithTz(const std::string& value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", value.c_str(), 1);
    tzset();
  }
  ~WithTz() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// Compares the two from `from` to `to` in uneven steps; where the offset
// changes between two steps, finds the second it changes at and compares the
// seconds around it. Returns the number of changes met.
int Sweep(const Zone& zone, int64_t from, int64_t to) {
  constexpr int64_t kStep = 5 * 86400 + 4027;  // not a whole number of hours
  int changes = 0;
  std::string before = Library(from);
  for (int64_t t = from + kStep; t <= to; t += kStep) {
    const std::string now = Library(t);
    EXPECT_EQ(Ours(zone, t), now) << "at " << t;
    const std::string off = now.substr(now.find(" off "));
    if (before.substr(before.find(" off ")) != off) {
      ++changes;
      int64_t lo = t - kStep, hi = t;  // the offset at lo is the old one
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        const std::string m = Library(mid);
        (m.substr(m.find(" off ")) == off ? hi : lo) = mid;
      }
      for (int64_t s = hi - 2; s <= hi + 1; ++s) EXPECT_EQ(Ours(zone, s), Library(s)) << "at " << s;
    }
    before = now;
  }
  return changes;
}

constexpr int64_t k1880 = -2840140800, k1971 = 31536000, k2300 = 10413792000;

// The zones of the machine with the odd cases: half-hour and quarter-hour
// offsets and daylight time, daylight time south of the equator, negative
// daylight time (Dublin's winter, Casablanca's Ramadan), a zone that skipped
// a day (Apia), rule times below zero (Nuuk), leap seconds (right/), none.
TEST(Zone, ZoneFilesAgreeWithTheCLibrary) {
  const char* kZones[] = {
      "Europe/Berlin",      "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
      "America/Sao_Paulo",  "Pacific/Apia",     "Africa/Casablanca",   "Europe/Dublin",
      "America/St_Johns",   "Pacific/Chatham",  "Asia/Kathmandu",      "America/Nuuk",
      "Australia/Adelaide", "Etc/GMT+5",        "UTC",                 "right/Europe/Paris",
  };
  int checked = 0;
  for (const char* name : kZones) {
    const std::string path = std::string("/usr/share/zoneinfo/") + name;
    const std::string bytes = Slurp(path);
    if (bytes.empty()) continue;  // not on this machine
    SCOPED_TRACE(name);
    std::optional<Zone> zone = Zone::Parse(bytes);
    ASSERT_TRUE(zone.has_value());
    WithTz tz(path);
    Sweep(*zone, k1880, k2300);
    // The C library's rule arithmetic overflows for years of many digits,
    // so the far times are those of years that fit int, and those that do
    // not fit tm_year.
    for (int64_t t : {int64_t{0}, int64_t{-1}, int64_t{INT32_MIN}, int64_t{INT32_MAX},
                      int64_t{1} << 40, -(int64_t{1} << 40), INT64_MAX, INT64_MIN}) {
      EXPECT_EQ(Ours(*zone, t), Library(t)) << "at " << t;
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";
}

// A zone file of version 2 with one change, far back, to the standard time
// of `rule`, which governs from then on.
std::string RuleFile(const std::string& rule, int32_t standard) {
  auto be = [](uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  auto header = [&](uint32_t times) {
    std::string h = "TZif2" + std::string(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, times, 1u, 4u}) h += be(count, 4);
    return h;
  };
  auto type = be(static_cast<uint32_t>(standard), 4) + std::string("\0\0", 2) + "STD" + '\0';
  return header(0) + type + header(1) + be(static_cast<uint64_t>(-(int64_t{1} << 40)), 8) +
         '\0' + type + "\n" + rule + "\n";
}

// Rules as zone files end with them, and more: month-week-day dates, Julian
// days with and without 29 February, times of day past 24 and below zero,
// offsets with minutes and seconds, names in angle brackets, daylight time
// spanning the turn of the year, and all year round.
TEST(Zone, RulesAgreeWithTheCLibrary) {
  struct Case {
    const char* rule;
    int32_t standard;
    bool changes;  // whether the offset ever changes
  };
  const Case kCases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, true},
      {"EST5EDT,M3.2.0/2:00:00,M11.1.0/2:00:00", -18000, true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 36000, true},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 37800, true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 3600, true},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", -7200, true},
      {"NST3:30NDT,M3.2.0/0:01,M11.1.0/0:01", -12600, true},
      {"XXX3YYY,J60/25,J300", -10800, true},
      {"XXX-2YYY-3,59/0,300/24:30", 7200, true},
      {"ABC-5:45:30DEF,M2.5.6/167,M12.4.1/-167", 20730, true},
      {"<+0330>-3:30", 12600, false},
      {"MST7", -25200, false},
      {"WART4WARST,J1/0,J365/25", -14400, true},  // but for an hour a year
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    std::optional<Zone> zone = Zone::Parse(RuleFile(c.rule, c.standard));
    ASSERT_TRUE(zone.has_value());
    char path[] = "/tmp/stdsftp-zone-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string bytes = RuleFile(c.rule, c.standard);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    {
      WithTz tz(path);
      EXPECT_EQ(Sweep(*zone, k1971, k2300) > 0, c.changes);
    }
    unlink(path);
  }
}

// Bytes that are no zone file: too short at every length, a wrong magic or
// version, a change to a type that is not there, no types at all.
TEST(Zone, NotZoneFiles) {
  const std::string good = RuleFile("CET-1CEST,M3.5.0,M10.5.0/3", 3600);
  ASSERT_TRUE(Zone::Parse(good).has_value());
  const size_t data_end = good.find('\n');
  for (size_t n = 0; n < data_end; ++n) {
    EXPECT_FALSE(Zone::Parse(good.substr(0, n)).has_value()) << n << " bytes";
  }
  std::string bad = good;
  bad[0] = 'X';
  EXPECT_FALSE(Zone::Parse(bad).has_value());
  bad = good;
  bad[4] = '1';
  EXPECT_FALSE(Zone::Parse(bad).has_value());
  bad = good;
  bad[data_end - 11] = 1;  // the one change's type index
  EXPECT_FALSE(Zone::Parse(bad).has_value());
  bad = good;
  bad[44 + 10 + 20 + 19] = 0;  // the second header's type count, after the first block
  EXPECT_FALSE(Zone::Parse(bad).has_value());
  // A rule that cannot be read is left out: the last change's type holds.
  std::optional<Zone> zone = Zone::Parse(RuleFile("CET-1CEST,M13.5.0,M10.5.0", 3600));
  ASSERT_TRUE(zone.has_value());
  struct tm out;
  ASSERT_TRUE(zone->LocalTime(15552000, &out));  // 1970-06-30
  EXPECT_EQ(out.tm_gmtoff, 3600);
}

// UTC, the zone of no file, against gmtime_r: every field, up to the years
// that no longer fit tm_year.
TEST(CivilTime, AgreesWithGmtime) {
  const Zone utc;
  std::vector<int64_t> times = {0, -1, 1, 86399, 86400, -86400, -86401, 951782400, 4107542400,
                                INT32_MIN, INT32_MAX, int64_t{1} << 55, -(int64_t{1} << 55),
                                67768036191676799, 67768036191676800, -67768040609740800,
                                -67768040609740801, INT64_MAX, INT64_MIN};
  for (int64_t t = -(int64_t{1} << 40); t < (int64_t{1} << 40); t += 7777777777) times.push_back(t);
  for (int64_t t : times) {
    const time_t tt = static_cast<time_t>(t);
    struct tm want;
    const std::string expected = gmtime_r(&tt, &want) != nullptr ? Fields(want) : "none";
    EXPECT_EQ(Ours(utc, t), expected) << "at " << t;
  }
}

}  // namespace
}  // namespace stdsftp
