// The progress of one file, as a person sees it.

#include "transfer/ProgressView.hpp"

#include "common/VisibleText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vesk::app {

namespace {

// Columns a UTF-8 text takes, a character each.
std::size_t columns(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is the two bytes C3
  // A9 and gives 1.
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Cuts visible text to `limit` characters (UTF-8 sequences counted once), marking the cut.
std::string fitted(std::string_view text, std::size_t limit) {
  // Text that fits comes back unchanged, without the mark.
  if (columns(text) <= limit) return std::string(text);
  if (limit == 0) return {};
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // Stops at the first byte of character number `limit`, which leaves one column for the
    // ellipsis and never splits a sequence. With limit 5, "abcdefg" becomes "abcd" and the mark;
    // with limit 1 only the mark is left.
    if (starts && ++count == limit) break;
    out += text[i];
  }
  return out + "\u2026";
}

}  // namespace

std::string sizeText(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 is divided once and gives "1.5 KiB". The last unit is TiB, so larger values just grow in
  // number.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buffer[32];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", bytes, units[unit]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", bytes, units[unit]);
  }
  return buffer;
}

std::string durationText(double seconds) {
  // Rounding comes before the split into fields, so 59.6 becomes 60 and shows as "1:00", not
  // "0:60". Negative times count as 0.
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char buffer[32];
  if (total >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
  }
  return buffer;
}

std::string progressLine(std::string_view name, double fraction, std::uint64_t total, double rate,
                         int width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double bytes = fraction * double(total);
  // The last column stays free: a line that fills it wraps on some terminals.
  const auto room = std::size_t(std::max(1, width - 1));
  // The percentage is cut, not rounded, so 99.9% shows as 99% and 100% waits for the end.
  const std::string percent = "  " + std::to_string(int(fraction * 100)) + "%";
  // The parts after the percentage, in the order they give way.
  std::vector<std::string> tail{"  " + sizeText(bytes) + " / " + sizeText(double(total))};
  if (rate > 0) tail.push_back("  " + sizeText(rate) + "/s");
  // The time left divides by the rate, so it is offered only when the rate is above zero and
  // something remains.
  if (rate > 0 && fraction < 1) {
    tail.push_back("  " + durationText((double(total) - bytes) / rate) + " left");
  }
  // The name is promised 8 columns, or its whole length if shorter, before any other part may take
  // the room.
  constexpr std::size_t minName = 8;
  // Tries each bar width with all the tail parts, then with fewer from the end. Half of 10 MiB at
  // 1 MiB/s needs 23 columns for the wide bar, 5 for the percentage and 20, 11 and 11 for the
  // tail: 70, plus 8 for a long name. That fits the 79 of width 80; at width 60 the time and the
  // rate go.
  for (const std::size_t barWidth : {std::size_t{20}, std::size_t{10}, std::size_t{0}}) {
    std::string bar;
    if (barWidth > 0) {
      const auto filled = std::size_t(fraction * double(barWidth));
      bar = " [" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
    }
    for (std::size_t parts = tail.size() + 1; parts-- > 0;) {
      std::string after = bar + percent;
      for (std::size_t i = 0; i < parts; ++i) after += tail[i];
      // The smallest form, percentage alone, is taken even when it does not fit; the outer
      // fitted() then cuts the whole line to the room.
      if (columns(after) + std::min(minName, columns(name)) <= room ||
          (barWidth == 0 && parts == 0)) {
        const auto left = room > columns(after) ? room - columns(after) : 0;
        return fitted(fitted(name, left) + after, room);
      }
    }
  }
  return fitted(name, room);
}

// The name is made visible once here, which is what progressLine() expects and what finish()
// prints. `output` is kept by reference and must outlive the view.
ProgressView::ProgressView(TransferOutput& output, std::string name, std::uint64_t total)
    : output_(output), name_(visibleText(name)), total_(total), started_(Clock::now()) {}

void ProgressView::update(double fraction) {
  const auto now = Clock::now();
  const double bytes = std::clamp(fraction, 0.0, 1.0) * double(total_);
  if (!baseline_ && fraction > 0) {
    // A resumed transfer jumps to the part already there; the rate counts from it.
    baseline_ = bytes;
    started_ = now;
  }
  // Stored before the early return, so summary() has its figures even when no bar is drawn. A
  // redraw waits 100 ms after the last one, but the report of completion skips the wait.
  bytes_ = bytes;
  if (!output_.terminal || (now - lastDraw_ < std::chrono::milliseconds(100) && fraction < 1)) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  // Resumed at 4 MiB and now at 6 MiB two seconds later, the rate is (6 - 4) / 2 = 1 MiB/s. On the
  // first positive report no time has passed, so the rate is 0 and is not shown.
  const double rate = seconds > 0 ? (bytes_ - baseline_.value_or(bytes_)) / seconds : 0;
  output_.out << '\r' << progressLine(name_, fraction, total_, rate, output_.width) << "\x1b[K"
              << std::flush;
}

void ProgressView::finish(const std::string& what) {
  // The line is erased only if a bar was drawn; with output to a file no control sequence is
  // written here.
  if (drawn_) output_.out << "\r\x1b[K";
  output_.out << name_ << what << '\n' << std::flush;
  drawn_ = false;
}

void ProgressView::abandon() {
  if (drawn_) output_.out << '\n' << std::flush;
  drawn_ = false;
}

// The next update() with a positive fraction sets the baseline and the start time anew, so the
// time spent without a connection does not lower the rate.
void ProgressView::restart() { baseline_.reset(); }

std::string ProgressView::summary() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // Counts from the baseline, so the part that was there before is left out of the rate, though
  // the size shown is the whole file's. An empty file, or one with nothing moved since the
  // baseline, gets no rate.
  const double moved = bytes_ - baseline_.value_or(0);
  std::string text = "  " + sizeText(double(total_)) + " in " + durationText(seconds);
  if (seconds > 0 && moved > 0) text += " (" + sizeText(moved / seconds) + "/s)";
  return text;
}

}  // namespace vesk::app
