/*
 * Formats instants in the machine's local zone and reads RFC 3339 texts back as seconds since the
 * epoch plus nanoseconds. Writing leans on the C library for the calendar and the offset; reading
 * does its own calendar arithmetic, so its result does not depend on the local zone. The parser
 * checks shape and ranges before it computes the day count, because the calendar helpers take a
 * valid month for granted.
 */
#include "base/time_text.h"

#include "base/text.h"

#include <cstdio>
#include <ctime>

namespace brinvel::time_text {

std::string local(std::time_t t, const char* format) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[64];
  // strftime returns 0 when the text does not fit buf, which gives an empty string.
  auto n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string local_now(const char* format) { return local(std::time(nullptr), format); }

std::string rfc3339_local(std::int64_t secs, std::int64_t nanos) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[48];
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes both come out positive: -12600 prints as
  // -03:30.
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::string rfc3339_local_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return rfc3339_local(ts.tv_sec, ts.tv_nsec);
}

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1970-01-01 falls in year 1969, era 4, day 135080 of that era, and 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int y, int m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : dm[m - 1];
}

}  // namespace

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
  int Y, M, D, h, mi, se;
  // digits checks its own bounds, but the size test has to come before s[4] and the later direct
  // indexing.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > days_in_month(Y, M) || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Each digit is worth a tenth of the one before, so ".5" gives 500000000; past the ninth
      // digit scale is 0 and further digits are read but dropped.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  auto rest = s.substr(i);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    int oh, om;
    if (rest.size() == 6 && rest[3] == ':' && digits(rest, 1, 2, oh) && digits(rest, 4, 2, om)) {
    } else if (rest.size() == 5 && digits(rest, 1, 2, oh) && digits(rest, 3, 2, om)) {
    } else {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    auto t = text::trim(rest);
    if (t != "UTC" || rest.empty()) return std::nullopt;
  }
  if (se == 60) se = 59;  // a leap second counts as the second before it
  // The offset is subtracted to reach UTC: 08:00 at +08:00 is 00:00Z.
  std::int64_t secs = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                      mi * 60 + se - offset;
  return Instant{secs, nanos};
}

std::int64_t whole_seconds_between(const Instant& a, const Instant& b) {
  // Joined into nanoseconds before dividing: 5 s minus 3.5 s is 1.5 s and yields 1, where
  // subtracting the seconds alone would give 2.
  std::int64_t total_nanos = (a.secs - b.secs) * 1000000000LL + (a.nanos - b.nanos);
  return total_nanos / 1000000000LL;  // C++ division truncates toward zero
}

}  // namespace brinvel::time_text
