/*
 * Converts time points to and from ISO 8601 text, which is also their JSON form. encode writes UTC
 * with nine fraction digits and 'Z'. decode moves one position from left to right through the
 * small take helpers and returns nullopt at the first mismatch; it also accepts numeric offsets,
 * lower-case 't' and 'z', and a shorter or absent fraction. The calendar and range checks come
 * after the whole text has been read.
 */
#include <vesk/core/PointInTime.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace vesk::PointInTime {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Fills a row of zeros from the right, so 7 at width 2 gives "07". Digits beyond the width are
// dropped.
void putDigits(std::string& out, std::int64_t value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value > 0; --i, value /= 10)
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  out += digits;
}

// Reads exactly `count` ASCII digits at `pos`; advances past them.
std::optional<int> takeDigits(std::string_view text, std::size_t& pos, std::size_t count) {
  // pos only moves over characters already checked, so it never passes the end and the subtraction
  // cannot wrap.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Leaves pos alone on a mismatch, which lets callers try another character at the same place.
bool take(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool takeEither(std::string_view text, std::size_t& pos, char upper, char lower) {
  return take(text, pos, upper) || take(text, pos, lower);
}

}  // namespace

std::string encode(TimePoint point) {
  // Split into whole days and the rest in the clock's own ticks: going through a day count
  // converted back to ticks would overflow near the ends of the clock's range.
  using Ticks = TimePoint::duration;
  constexpr auto ticksPerDay = std::chrono::duration_cast<Ticks>(days{1}).count();
  const auto ticks = point.time_since_epoch().count();
  auto dayCount = ticks / ticksPerDay;
  auto rest = ticks % ticksPerDay;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest. One second
  // before the epoch gives day 0 and -1 s, corrected here to day -1 and 23:59:59.
  if (rest < 0) {
    rest += ticksPerDay;
    --dayCount;
  }
  const auto inDay = std::chrono::duration_cast<nanoseconds>(Ticks{rest}).count();
  const std::chrono::year_month_day date{sys_days{days{dayCount}}};
  const auto secondOfDay = inDay / 1'000'000'000;

  std::string out;
  out.reserve(30);
  putDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  putDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  putDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  putDigits(out, secondOfDay / 3600, 2);
  out += ':';
  putDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  putDigits(out, secondOfDay % 60, 2);
  out += '.';
  putDigits(out, inDay % 1'000'000'000, 9);
  out += 'Z';
  return out;
}

std::optional<TimePoint> decode(std::string_view text) {
  std::size_t pos = 0;
  const auto year = takeDigits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  const auto month = takeDigits(text, pos, 2);
  if (!month || !take(text, pos, '-')) return std::nullopt;
  const auto day = takeDigits(text, pos, 2);
  if (!day || !takeEither(text, pos, 'T', 't')) return std::nullopt;
  const auto hour = takeDigits(text, pos, 2);
  if (!hour || !take(text, pos, ':')) return std::nullopt;
  const auto minute = takeDigits(text, pos, 2);
  if (!minute || !take(text, pos, ':')) return std::nullopt;
  const auto second = takeDigits(text, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t fraction = 0;  // nanoseconds
  if (take(text, pos, '.')) {
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // More than nine digits are refused rather than rounded.
      if (++count > 9) return std::nullopt;
      fraction = fraction * 10 + (text[pos++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" is read as 5 and padded to 500000000.
    for (; count < 9; ++count) fraction *= 10;
  }

  std::int64_t offset = 0;  // seconds east of UTC
  if (!takeEither(text, pos, 'Z', 'z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const bool west = text[pos++] == '-';
    const auto offsetHour = takeDigits(text, pos, 2);
    if (!offsetHour || !take(text, pos, ':')) return std::nullopt;
    const auto offsetMinute = takeDigits(text, pos, 2);
    if (!offsetMinute || *offsetHour > 23 || *offsetMinute > 59) return std::nullopt;
    // "+02:00" gives 7200, subtracted below, so 12:00 at that offset becomes 10:00 UTC.
    offset = (*offsetHour * 3600 + *offsetMinute * 60) * (west ? -1 : 1);
  }
  // Trailing text makes the whole input invalid.
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // takeDigits limits only the number of digits, so values such as 99 get this far. ok() refuses
  // dates like 30 February, and a leap second written as 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::int64_t seconds = sys_days{date}.time_since_epoch().count() * std::int64_t{86400} +
                               *hour * 3600 + *minute * 60 + *second - offset;
  // Before 1970 the whole seconds alone can pass the lowest tick while the fraction brings
  // the point back in range, so borrow one second first.
  const bool borrow = seconds < 0 && fraction > 0;
  std::int64_t total = 0;
  // A valid date can still be out of range: 64-bit nanoseconds end in the year 2262, so year 9999
  // yields nullopt.
  if (__builtin_mul_overflow(seconds + (borrow ? 1 : 0), std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, borrow ? fraction - 1'000'000'000 : fraction, &total))
    return std::nullopt;
  // Where the clock's tick is coarser than a nanosecond, floor rounds to the earlier tick on both
  // sides of 1970.
  return TimePoint{std::chrono::floor<TimePoint::duration>(nanoseconds{total})};
}

nlohmann::json toJSON(TimePoint point) { return encode(point); }

std::optional<TimePoint> fromJSON(const nlohmann::json& value) {
  // get_ptr gives null for a JSON value that is not a string, so numbers and null yield nullopt
  // instead of throwing.
  if (const auto* text = value.get_ptr<const std::string*>()) return decode(*text);
  return std::nullopt;
}

}  // namespace vesk::PointInTime
