// What a person sees of one file's transfer: a bar redrawn in place on a terminal, fitted to
// its width so it never wraps, and a final line either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk::app {

// Where the progress goes.
struct TransferOutput {
  std::ostream& out;
  std::ostream& err;
  bool terminal = false;  // redraw one bar per file in place; otherwise a line per file
  int width = 80;         // columns of the terminal
  // Also given every progress report, after it is shown.
  std::function<void(std::string_view name, double fraction)> observe;
};

// "1.5 KiB", "3.0 MiB": bytes in binary units.
std::string sizeText(double bytes);
// "0:07", "1:02:03".
std::string durationText(double seconds);

// The bar for `name` (already visible text) at `fraction` of `total` bytes moving at `rate`
// bytes a second, in at most `width` - 1 columns: the name is cut first, then the time left,
// the rate, the sizes and the bar itself give way, so a narrow terminal never wraps it.
std::string progressLine(std::string_view name, double fraction, std::uint64_t total, double rate,
                         int width);

class ProgressView {
 public:
  ProgressView(TransferOutput& output, std::string name, std::uint64_t total);

  void update(double fraction);
  // Replaces the bar with the file's final line.
  void finish(const std::string& what);
  // Ends the bar's line, so that what follows starts on a fresh one.
  void abandon();
  // Starts counting again (a new connection), keeping what was done.
  void restart();
  // "  1.2 MiB in 0:03 (400.0 KiB/s)": what this run moved and how fast.
  std::string summary() const;
  const std::string& name() const { return name_; }

 private:
  using Clock = std::chrono::steady_clock;
  TransferOutput& output_;
  std::string name_;
  std::uint64_t total_;
  Clock::time_point started_;
  Clock::time_point lastDraw_{};
  std::optional<double> baseline_;
  double bytes_ = 0;
  bool drawn_ = false;
};

}  // namespace vesk::app
