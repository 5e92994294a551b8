#pragma once

// The application's persisted preferences and their JSON form. Reading is tolerant: a
// stored object that lacks a field or holds a wrong value still gives a whole record.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace vesk {

struct AppSettings {
  static constexpr std::string_view defaultTheme = "Pelorand";

  std::int64_t graceHours = 1;
  std::int64_t backstopDays = 7;
  std::int64_t fontSizePt = 13;
  std::string theme{defaultTheme};
  bool scrollLock = true;
  std::map<std::string, std::string> editorChoices;
  std::int64_t diagnostics = 0;
  bool soundOnAgentDone = true;
  std::int64_t connectSpacingMs = 500;  // ms
  bool agentGatewayEnabled = false;
  bool mcpOfferDeclined = false;
  bool keepAgentHistoryOnDisk = false;
  std::int64_t scrollbackLines = 10000;

  // Whether going from `vs` to this record changes how terminal views look: a different
  // font size, theme or scrollback length.
  bool affectsAppearance(const AppSettings& vs) const noexcept;

  bool operator==(const AppSettings&) const = default;
};

enum class AppSettingsError {
  notObject,  // the stored value is not a JSON object
};

std::string_view describe(AppSettingsError error);

// An object with all thirteen keys, each the field's name, defaults included;
// editorChoices as an object of strings. Text must be UTF-8 for the JSON writer.
nlohmann::json toJSON(const AppSettings& settings);

// Fails only for a value that is not an object. Each field is read on its own: missing,
// null or of the wrong type (a number that is not a whole number in signed 64-bit range, a
// map with a value that is not a string) gives that field's default. Unknown keys are
// ignored; numbers are taken as stored, without range checks. Never throws.
std::expected<AppSettings, AppSettingsError> decodeAppSettings(const nlohmann::json& value);

}  // namespace vesk
