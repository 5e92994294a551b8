#pragma once

// Changing one member of a JSON configuration file a person or an agent keeps, as text: every
// other byte stays as it was (layout, key order, number forms, and comments in the files that
// allow them), so taking a change back gives the file back.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::app::JsonEdit {

// The member at `path` (object keys from the top-level object) set to `value`: its value
// replaced, or the member added at the end of its object, with the objects on the way made
// when missing. New text is laid out like the members around it. Nothing when `text` is not
// a JSON object (blank text counts as an empty one), when `path` is empty, or when a member
// on the way is not an object. // and /* */ comments are read as blanks.
std::optional<std::string> set(std::string_view text, std::span<const std::string> path,
                               const nlohmann::ordered_json& value);

// `text` without the member at `path`, with the comma that joined it; the same text when there
// is no such member. Nothing when `text` is not a JSON object or `path` is empty.
std::optional<std::string> remove(std::string_view text, std::span<const std::string> path);

}  // namespace vesk::app::JsonEdit
