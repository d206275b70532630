#include "parking/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace parking {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string fractionText(int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

bool readDigits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time systemNow() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string formatTime(Time t) {
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<nanoseconds> hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(),
                     fractionText(hms.subseconds().count()));
}

Result<Time> parseTime(std::string_view text) {
  auto bad = [&] {
    return Fail(fmt::format("la fecha \"{}\" no tiene el formato RFC 3339", text));
  };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t count = pos - start;
    if (count == 0 || count > 9) return bad();
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                  std::chrono::day(unsigned(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  Time t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           seconds(second) + nanoseconds(nanos);
  return t - std::chrono::minutes(offsetMinutes);
}

std::string formatLogTime(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(floor<seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  auto millis = (t - floor<seconds>(t)).count() / 1'000'000;
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    long off = local.tm_gmtoff / 60;
    zone = fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::abs(off) / 60,
                       std::abs(off) % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, zone);
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
  auto scaled = [&](uint64_t unit, const char* suffix) {
    return sign + fmt::format("{}{}{}", u / unit, fractionText(int64_t(u % unit) * (1'000'000'000 / int64_t(unit))), suffix);
  };
  if (u < 1'000) return sign + fmt::format("{}ns", u);
  if (u < 1'000'000) return scaled(1'000, "µs");
  if (u < 1'000'000'000) return scaled(1'000'000, "ms");
  uint64_t totalSeconds = u / 1'000'000'000;
  std::string text = sign;
  if (totalSeconds >= 3600) text += fmt::format("{}h", totalSeconds / 3600);
  if (totalSeconds >= 60) text += fmt::format("{}m", (totalSeconds / 60) % 60);
  text += fmt::format("{}{}s", totalSeconds % 60, fractionText(int64_t(u % 1'000'000'000)));
  return text;
}

}  // namespace parking
