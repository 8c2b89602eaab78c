// SPDX-License-Identifier: MIT
#include "service/zone.h"

#include <algorithm>
#include <climits>

namespace stdsftp {
namespace {

constexpr int64_t kDay = 86400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                  // 0..399
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0..146096
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && IsLeap(y));
}

// Big-endian fields of a zone file, read in order; a read past the end
// clears ok and yields zeros.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  size_t left() const { return rest_.size(); }

  std::string_view Take(size_t n) {
    if (n > rest_.size()) {
      ok_ = false;
      rest_ = {};
      return {};
    }
    std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
  }
  uint64_t Unsigned(size_t width) {
    uint64_t v = 0;
    for (unsigned char c : Take(width)) v = v << 8 | c;
    return v;
  }
  // A two's-complement field of 4 or 8 bytes.
  int64_t Signed(size_t width) {
    uint64_t v = Unsigned(width);
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

// A header: the magic, the version byte and the six counts. False where it
// is none.
bool ReadHeader(Reader& r, char* version, Counts* c) {
  if (r.Take(4) != "TZif") return false;
  std::string_view v = r.Take(1);
  r.Take(15);
  c->isut = static_cast<uint32_t>(r.Unsigned(4));
  c->isstd = static_cast<uint32_t>(r.Unsigned(4));
  c->leap = static_cast<uint32_t>(r.Unsigned(4));
  c->time = static_cast<uint32_t>(r.Unsigned(4));
  c->type = static_cast<uint32_t>(r.Unsigned(4));
  c->chars = static_cast<uint32_t>(r.Unsigned(4));
  if (!r.ok()) return false;
  *version = v[0];
  return *version == 0 || *version >= '2';
}

// The bytes of a data block with these counts and this width of times.
uint64_t BlockSize(const Counts& c, uint64_t width) {
  return c.time * (width + 1) + c.type * 6ull + c.chars + c.leap * (width + 4) +
         c.isstd + c.isut;
}

// The pieces of a rule, consumed from the front of `s`.
bool Digits(std::string_view& s, int64_t* out) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && n < 9 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0) return false;
  s.remove_prefix(n);
  *out = v;
  return true;
}

bool Eat(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// A zone name: three or more letters, or three or more letters, digits and
// signs between angle brackets.
bool Name(std::string_view& s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t n = 0;
  while (n < s.size() && letter(s[n])) ++n;
  if (n >= 3) {
    s.remove_prefix(n);
    return true;
  }
  if (!Eat(s, '<')) return false;
  n = 0;
  while (n < s.size() && (letter(s[n]) || (s[n] >= '0' && s[n] <= '9') || s[n] == '+' || s[n] == '-')) {
    ++n;
  }
  if (n < 3 || n >= s.size() || s[n] != '>') return false;
  s.remove_prefix(n + 1);
  return true;
}

// hh[:mm[:ss]] as seconds. An offset clamps the parts to 24, 59 and 59, as
// the C library does; a time of day may pass 24 hours or go below zero.
bool Clock(std::string_view& s, bool clamp, int64_t* seconds) {
  int64_t h, m = 0, sec = 0;
  if (!Digits(s, &h)) return false;
  if (Eat(s, ':') && Digits(s, &m) && Eat(s, ':')) Digits(s, &sec);
  if (clamp) {
    h = std::min<int64_t>(h, 24);
    m = std::min<int64_t>(m, 59);
    sec = std::min<int64_t>(sec, 59);
  }
  *seconds = h * 3600 + m * 60 + sec;
  return true;
}

// An offset as the rule writes it, hours west of UTC, as seconds east.
bool Offset(std::string_view& s, int64_t* east) {
  const bool west = !Eat(s, '-') ? (Eat(s, '+'), true) : false;
  int64_t seconds;
  if (!Clock(s, true, &seconds)) return false;
  *east = west ? -seconds : seconds;
  return true;
}

}  // namespace

bool CivilTime(int64_t t, int64_t offset, struct tm* out) {
  int64_t days = t / kDay;
  int64_t rem = t % kDay + offset;
  days += rem / kDay;
  rem %= kDay;
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  // The date of `days`, by eras of 400 years from 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2);
  if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return false;

  *out = {};
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_hour = static_cast<int>(rem / 3600);
  out->tm_min = static_cast<int>(rem / 60 % 60);
  out->tm_sec = static_cast<int>(rem % 60);
  out->tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  out->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
  out->tm_gmtoff = static_cast<long>(offset);
  return true;
}

std::optional<Zone> Zone::Parse(std::string_view tzif) {
  Reader r(tzif);
  char version;
  Counts c;
  if (!ReadHeader(r, &version, &c)) return std::nullopt;
  size_t width = 4;
  if (version != 0) {
    // Version 2 on repeats the data with 64-bit times, then the rule.
    if (BlockSize(c, 4) > r.left()) return std::nullopt;
    r.Take(BlockSize(c, 4));
    if (!ReadHeader(r, &version, &c)) return std::nullopt;
    width = 8;
  }
  if (c.type == 0 || c.type > 256 || c.chars == 0 || BlockSize(c, width) > r.left()) {
    return std::nullopt;
  }

  Zone z;
  z.changes_.resize(c.time);
  for (int64_t& at : z.changes_) at = r.Signed(width);
  z.change_types_.resize(c.time);
  for (uint8_t& type : z.change_types_) {
    type = static_cast<uint8_t>(r.Unsigned(1));
    if (type >= c.type) return std::nullopt;
  }
  z.types_.resize(c.type);
  for (Type& type : z.types_) {
    type.offset = static_cast<int32_t>(r.Signed(4));
    const uint64_t dst = r.Unsigned(1);
    const uint64_t name = r.Unsigned(1);
    if (dst > 1 || name >= c.chars) return std::nullopt;
    type.dst = dst == 1;
  }
  r.Take(c.chars);
  z.leaps_.resize(c.leap);
  for (Leap& leap : z.leaps_) {
    leap.at = r.Signed(width);
    leap.correction = static_cast<int32_t>(r.Signed(4));
  }
  r.Take(c.isstd + c.isut);
  if (!r.ok()) return std::nullopt;

  if (width == 8 && r.Take(1) == "\n") {
    std::string_view rest = r.Take(r.left());
    const size_t end = rest.find('\n');
    if (end != std::string_view::npos && end > 0) z.rule_ = ParseRule(rest.substr(0, end));
  }
  return z;
}

std::optional<Zone::Rule> Zone::ParseRule(std::string_view s) {
  Rule rule;
  int64_t east;
  if (!Name(s) || !Offset(s, &east)) return std::nullopt;
  rule.standard.offset = static_cast<int32_t>(east);
  if (s.empty()) {
    rule.daylight.offset = rule.standard.offset;
    return rule;
  }
  if (!Name(s)) return std::nullopt;
  rule.has_daylight = true;
  rule.daylight.offset = rule.standard.offset + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!Offset(s, &east)) return std::nullopt;
    rule.daylight.offset = static_cast<int32_t>(east);
  }
  // Without dates, the United States' rule since 2007.
  if (s.empty() || s == ",") s = ",M3.2.0,M11.1.0";
  for (Change* change : {&rule.start, &rule.end}) {
    if (!Eat(s, ',')) return std::nullopt;
    int64_t a, b, d;
    if (Eat(s, 'J')) {
      if (!Digits(s, &a) || a < 1 || a > 365) return std::nullopt;
      change->kind = Change::Kind::kJulian;
      change->day = static_cast<int>(a);
    } else if (Eat(s, 'M')) {
      if (!Digits(s, &a) || !Eat(s, '.') || !Digits(s, &b) || !Eat(s, '.') || !Digits(s, &d) ||
          a < 1 || a > 12 || b < 1 || b > 5 || d > 6) {
        return std::nullopt;
      }
      change->kind = Change::Kind::kMonthWeekDay;
      change->month = static_cast<int>(a);
      change->week = static_cast<int>(b);
      change->day = static_cast<int>(d);
    } else {
      if (!Digits(s, &a) || a > 365) return std::nullopt;
      change->kind = Change::Kind::kDayOfYear;
      change->day = static_cast<int>(a);
    }
    if (Eat(s, '/')) {
      const bool negative = Eat(s, '-');
      if (!negative) Eat(s, '+');
      int64_t seconds;
      if (!Clock(s, false, &seconds)) return std::nullopt;
      change->seconds = static_cast<int32_t>(negative ? -seconds : seconds);
    }
  }
  if (!s.empty()) return std::nullopt;
  return rule;
}

Zone::Type Zone::RuleType(int64_t t, int64_t year) const {
  if (!rule_->has_daylight) return rule_->standard;
  // When a change happens in `year`, in UTC seconds.
  auto when = [year](const Change& c, int32_t offset) {
    int64_t day = DaysFromCivil(year, 1, 1);
    switch (c.kind) {
      case Change::Kind::kJulian:  // 29 February is never counted
        day += c.day - 1 + (c.day >= 60 && IsLeap(year));
        break;
      case Change::Kind::kDayOfYear:
        day += c.day;
        break;
      case Change::Kind::kMonthWeekDay: {
        const int64_t first = DaysFromCivil(year, c.month, 1);
        const int64_t weekday = ((first + 4) % 7 + 7) % 7;
        int64_t d = (c.day - weekday + 7) % 7;  // the first such weekday, from 0
        for (int w = 1; w < c.week && d + 7 < DaysInMonth(year, c.month); ++w) d += 7;
        day = first + d;
        break;
      }
    }
    return day * kDay + c.seconds - offset;
  };
  const int64_t start = when(rule_->start, rule_->standard.offset);
  const int64_t end = when(rule_->end, rule_->daylight.offset);
  // South of the equator daylight time spans the turn of the year.
  const bool daylight = start > end ? (t < end || t >= start) : (t >= start && t < end);
  return daylight ? rule_->daylight : rule_->standard;
}

Zone::Type Zone::TypeAt(int64_t t) const {
  if (types_.empty()) return Type{0, false};
  if (changes_.empty() || t < changes_.front()) {
    // Before the first change: the first standard-time type, as the C
    // library takes it.
    auto standard = std::find_if(types_.begin(), types_.end(), [](const Type& x) { return !x.dst; });
    return standard != types_.end() ? *standard : types_.front();
  }
  if (t >= changes_.back() && rule_) {
    struct tm utc;
    if (CivilTime(t, 0, &utc)) return RuleType(t, int64_t{utc.tm_year} + 1900);
  }
  const size_t next = std::upper_bound(changes_.begin(), changes_.end(), t) - changes_.begin();
  return types_[change_types_[next - 1]];
}

bool Zone::LocalTime(int64_t t, struct tm* out) const {
  const Type type = TypeAt(t);
  // Leap seconds: the correction in force, and at the leap second itself
  // the second that is 60 (or the seconds, for several in a row).
  int64_t correction = 0;
  int hit = 0;
  for (size_t i = leaps_.size(); i-- > 0;) {
    if (t < leaps_[i].at) continue;
    correction = leaps_[i].correction;
    if (t == leaps_[i].at && leaps_[i].correction > (i == 0 ? 0 : leaps_[i - 1].correction)) {
      hit = 1;
      while (i > 0 && leaps_[i].at == leaps_[i - 1].at + 1 &&
             leaps_[i].correction == leaps_[i - 1].correction + 1) {
        ++hit;
        --i;
      }
    }
    break;
  }
  if (!CivilTime(t, type.offset - correction, out)) return false;
  out->tm_sec += hit;
  out->tm_isdst = type.dst;
  out->tm_gmtoff = type.offset;
  return true;
}

}  // namespace stdsftp
