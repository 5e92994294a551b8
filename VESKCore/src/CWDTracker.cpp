/*
 * Remembers the last directory and host reported through OSC 7, and returns a path only when it
 * differs from the remembered one.
 */
#include <vesk/core/CWDTracker.hpp>
#include <vesk/protocol/OSC7.hpp>

#include <utility>

namespace vesk {

std::optional<std::string> CWDTracker::consume(std::string_view oscPayload) {
  auto report = OSC7::parse(oscPayload);
  if (!report) return std::nullopt;
  // The host is stored even when the path is unchanged.
  host_ = std::move(report->host);
  if (current_ == report->path) return std::nullopt;
  current_ = report->path;
  return std::move(report->path);
}

void CWDTracker::reset() {
  current_.reset();
  host_.reset();
}

}  // namespace vesk
