#pragma once

// The persisted description of one terminal tab and its JSON form. Reading is strict: a
// stored object without the required fields, or with a wrong value, is refused whole.

#include <vesk/core/PointInTime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct TabRecord {
  std::string id;
  std::string host;
  std::string user;
  std::string title;
  std::optional<std::int64_t> port;                // when not the default
  std::optional<std::string> cwd;                  // the remote directory last reported
  std::optional<PointInTime::TimePoint> closedAt;  // absent for an open tab
  std::optional<bool> local;  // true: a local shell instead of an SSH connection

  bool operator==(const TabRecord&) const = default;
};

enum class TabRecordError {
  notObject,      // the stored value is not a JSON object
  missingMember,  // "id", "host", "user" or "title" is missing or null
  badMember,      // a member has the wrong type, or "closedAt" is not a point in time
};

std::string_view describe(TabRecordError error);

// The four required keys always; "port", "cwd", "closedAt" (a PointInTime string) and
// "local" only when present, never as null. Text must be UTF-8 for the JSON writer.
nlohmann::json toJSON(const TabRecord& tab);

// Missing or null optional members are absent; unknown keys are ignored. A number is an
// integer only when written without fraction or exponent and within signed 64 bits. Never
// throws.
std::expected<TabRecord, TabRecordError> decodeTabRecord(const nlohmann::json& value);

}  // namespace vesk
