// SPDX-License-Identifier: MIT
// Time zones: local time from a zone file's bytes.
//
// A zone file (TZif, versions 1 to 4) lists the moments the zone's offset
// from UTC changed, the offsets, and the leap seconds; from version 2 on it
// ends with a rule in the POSIX TZ form ("CET-1CEST,M3.5.0,M10.5.0/3") for
// the times after its last change. The results are those of the GNU C
// library's localtime_r for the same file, which this replaces: the C
// library's zone code reads rules through its scanf, whose number parsing
// makes up a large part of a static executable.
//
// Thread contract: a Zone is immutable once made; every function is pure.
#ifndef STDSFTP_SERVICE_ZONE_H_
#define STDSFTP_SERVICE_ZONE_H_

#include <time.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace stdsftp {

// The broken-down UTC time of `t` + `offset` seconds, as gmtime_r gives
// (tm_wday and tm_yday too; tm_isdst 0, tm_gmtoff `offset`). False, and *out
// left alone, where the year does not fit tm_year.
bool CivilTime(int64_t t, int64_t offset, struct tm* out);

class Zone {
 public:
  // UTC: no changes, offset 0. Allocates nothing.
  Zone() = default;
  // The zone a file's bytes describe; nothing where they are no zone file.
  static std::optional<Zone> Parse(std::string_view tzif);

  // The local time of `t` in this zone; false where the year does not fit.
  bool LocalTime(int64_t t, struct tm* out) const;

 private:
  struct Type {
    int32_t offset;  // seconds east of UTC
    bool dst;
  };
  // One change of a rule: its day (a Julian day "Jn", 1 to 365 with no 29
  // February; a zero-based day of the year "n"; or a weekday of a week of a
  // month "Mm.w.d"), the local time of day it happens at, and the offset the
  // local time is taken in.
  struct Change {
    enum class Kind : uint8_t { kJulian, kDayOfYear, kMonthWeekDay } kind;
    int day = 0, week = 0, month = 0;
    int32_t seconds = 7200;
  };
  struct Rule {
    Type standard{0, false}, daylight{0, true};
    bool has_daylight = false;
    Change start, end;  // of daylight time, in standard and daylight time
  };
  struct Leap {
    int64_t at;
    int32_t correction;
  };

  static std::optional<Rule> ParseRule(std::string_view text);
  // The type in force at `t` by the rule; its UTC year is `year`.
  Type RuleType(int64_t t, int64_t year) const;
  Type TypeAt(int64_t t) const;

  std::vector<int64_t> changes_;   // UTC seconds, ascending
  std::vector<uint8_t> change_types_;  // index into types_, one per change
  std::vector<Type> types_;  // none: UTC
  std::vector<Leap> leaps_;
  std::optional<Rule> rule_;  // after the last change
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_ZONE_H_
