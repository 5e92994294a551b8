/*
 * Converts application settings to JSON and reads them back leniently. Decoding starts from a
 * default AppSettings and lets a Reader overwrite the fields whose keys hold a value of the right
 * type, so one bad entry costs only that entry. Only a value that is not an object makes decoding
 * fail. The key names are written once in toJSON and once in decodeAppSettings, and both lists
 * must agree.
 */
#include <vesk/core/AppSettings.hpp>
#include <vesk/core/JSONInteger.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace vesk {
namespace {

using json = nlohmann::json;

// Holds a reference to the JSON object, not a copy, so that object must outlive the reader. The
// methods leave the field untouched when the key is missing or its value does not fit.
class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}

  void integer(const char* key, std::int64_t& field) const {
    if (const auto* v = find(key))
      if (const auto n = detail::jsonInteger(*v)) field = *n;
  }
  void boolean(const char* key, bool& field) const {
    if (const auto* v = find(key); v != nullptr && v->is_boolean()) field = v->get<bool>();
  }
  void string(const char* key, std::string& field) const {
    if (const auto* v = find(key); v != nullptr && v->is_string()) field = v->get<std::string>();
  }
  // The map is read in full before it replaces the field. With {"a": "x", "b": 1} the second entry
  // is no string, so the field keeps its old content and "a" is not taken over either.
  void stringMap(const char* key, std::map<std::string, std::string>& field) const {
    const auto* v = find(key);
    if (v == nullptr || !v->is_object()) return;
    std::map<std::string, std::string> read;
    for (const auto& [name, entry] : v->items()) {
      if (!entry.is_string()) return;
      read.emplace(name, entry.get<std::string>());
    }
    field = std::move(read);
  }

 private:
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  const json& object_;
};

}  // namespace

// A new setting that changes how text is drawn must be added to this comparison, or a change to it
// alone is not reported.
bool AppSettings::affectsAppearance(const AppSettings& vs) const noexcept {
  return fontSizePt != vs.fontSizePt || theme != vs.theme || scrollbackLines != vs.scrollbackLines;
}

std::string_view describe(AppSettingsError error) {
  switch (error) {
    case AppSettingsError::notObject:
      return "the settings are not a JSON object";
  }
  return "unknown settings error";
}

json toJSON(const AppSettings& s) {
  // Starts as an object so that an empty map is written as {}. A null would be ignored by
  // stringMap on reading.
  json editorChoices = json::object();
  for (const auto& [name, choice] : s.editorChoices) editorChoices[name] = choice;
  return json{
      {"graceHours", s.graceHours},
      {"backstopDays", s.backstopDays},
      {"fontSizePt", s.fontSizePt},
      {"theme", s.theme},
      {"scrollLock", s.scrollLock},
      {"editorChoices", std::move(editorChoices)},
      {"diagnostics", s.diagnostics},
      {"soundOnAgentDone", s.soundOnAgentDone},
      {"connectSpacingMs", s.connectSpacingMs},
      {"agentGatewayEnabled", s.agentGatewayEnabled},
      {"mcpOfferDeclined", s.mcpOfferDeclined},
      {"keepAgentHistoryOnDisk", s.keepAgentHistoryOnDisk},
      {"scrollbackLines", s.scrollbackLines},
  };
}

std::expected<AppSettings, AppSettingsError> decodeAppSettings(const json& value) {
  if (!value.is_object()) return std::unexpected(AppSettingsError::notObject);
  const Reader r(value);
  AppSettings s;
  r.integer("graceHours", s.graceHours);
  r.integer("backstopDays", s.backstopDays);
  r.integer("fontSizePt", s.fontSizePt);
  r.string("theme", s.theme);
  r.boolean("scrollLock", s.scrollLock);
  r.stringMap("editorChoices", s.editorChoices);
  r.integer("diagnostics", s.diagnostics);
  r.boolean("soundOnAgentDone", s.soundOnAgentDone);
  r.integer("connectSpacingMs", s.connectSpacingMs);
  r.boolean("agentGatewayEnabled", s.agentGatewayEnabled);
  r.boolean("mcpOfferDeclined", s.mcpOfferDeclined);
  r.boolean("keepAgentHistoryOnDisk", s.keepAgentHistoryOnDisk);
  r.integer("scrollbackLines", s.scrollbackLines);
  return s;
}

}  // namespace vesk
