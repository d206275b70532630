#pragma once
// Instants and their text forms: the stored/JSON time text (UTC, RFC 3339,
// up to nine fraction digits, trailing zeros dropped, 'Z'), the RFC 3339
// reader, local time for log lines, and duration text for log attributes.
#include <chrono>
#include <string>
#include <string_view>

#include "parking/errors.h"

namespace parking {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The zero instant: "no time" where a record's time could not be read.
inline constexpr Time kZeroTime{};

Time systemNow();

// Stored time text, e.g. 2025-03-07T18:04:05.1234567Z or 2025-03-07T18:04:05Z.
std::string formatTime(Time t);

// Reads RFC 3339 text: date, 'T' (or 't'), time, optional fraction of 1-9
// digits, then 'Z' (or 'z') or a numeric offset +hh:mm / -hh:mm.
Result<Time> parseTime(std::string_view text);

// Local wall-clock time with exactly three fraction digits and the zone
// offset ('Z' when the offset is zero), e.g. 2026-01-07T09:05:03.042-06:00.
std::string formatLogTime(Time t);

// A duration with its unit: 850µs, 1.5ms, 2.003s, 1m30s.
std::string formatDuration(Duration d);

}  // namespace parking
