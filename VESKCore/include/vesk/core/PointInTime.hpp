#pragma once

// The one persisted form of a point in time: an RFC 3339 string.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::PointInTime {

using TimePoint = std::chrono::system_clock::time_point;

// UTC with nine fractional digits and "Z", e.g. "2026-12-16T08:53:37.123456789Z". Every
// representable point (years 1677 to 2262 with nanosecond ticks) encodes, and decode gives
// back exactly the same point.
std::string encode(TimePoint point);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional "." with one to nine
// digits, then "Z" or a "+HH:MM" / "-HH:MM" offset ("T" and "Z" in either case, as RFC 3339
// allows). Returns nothing for anything else: other layouts, surrounding white space, out of
// range fields or calendar dates that do not exist, more than nine fractional digits, leap
// second 60 (the clock has no place for it) and points the clock cannot hold.
std::optional<TimePoint> decode(std::string_view text);

// The same forms as a JSON string value; a JSON value that is not a string decodes to
// nothing. Never throws.
nlohmann::json toJSON(TimePoint point);
std::optional<TimePoint> fromJSON(const nlohmann::json& value);

}  // namespace vesk::PointInTime
