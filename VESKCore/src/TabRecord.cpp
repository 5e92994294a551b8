/*
 * Converts tab records to and from JSON objects. Decoding goes member by member through one
 * Reader, which stores an error instead of stopping, so decodeTabRecord fills the whole record
 * first and asks for the error once at the end. The order of the reads therefore decides which
 * error a caller gets when several members are bad. Encoding leaves out optional members that are
 * absent, and decoding reads a left-out member back as absent.
 */
#include <vesk/core/JSONInteger.hpp>
#include <vesk/core/TabRecord.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace vesk {
namespace {

using json = nlohmann::json;

// Reads members of one object; the first failure is kept and later reads change nothing.
class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}
  std::optional<TabRecordError> error() const { return error_; }

  // A null member counts as missing, because find hides it: {"id": null} gives missingMember,
  // {"id": 7} gives badMember. The empty string returned on failure is told from a genuine empty
  // value, which is accepted, by error() alone.
  std::string required(const char* key) {
    const auto* v = find(key);
    if (v == nullptr || !v->is_string()) {
      fail(v == nullptr ? TabRecordError::missingMember : TabRecordError::badMember);
      return {};
    }
    return v->get<std::string>();
  }

  // Absence and a wrong type both return nullopt, but only the wrong type records an error. The
  // other optional readers follow the same rule.
  std::optional<std::string> string(const char* key) {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      fail(TabRecordError::badMember);
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  std::optional<std::int64_t> integer(const char* key) {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    const auto n = detail::jsonInteger(*v);
    if (!n) fail(TabRecordError::badMember);
    return n;
  }

  std::optional<bool> boolean(const char* key) {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) {
      fail(TabRecordError::badMember);
      return std::nullopt;
    }
    return v->get<bool>();
  }

  std::optional<PointInTime::TimePoint> time(const char* key) {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    const auto point = PointInTime::fromJSON(*v);
    if (!point) fail(TabRecordError::badMember);
    return point;
  }

 private:
  // The pointer leads into object_, so it must not outlive that JSON value.
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(TabRecordError error) {
    if (!error_) error_ = error;
  }

  const json& object_;
  std::optional<TabRecordError> error_;
};

}  // namespace

std::string_view describe(TabRecordError error) {
  switch (error) {
    case TabRecordError::notObject:
      return "the tab record is not a JSON object";
    case TabRecordError::missingMember:
      return "the tab record lacks id, host, user or title";
    case TabRecordError::badMember:
      return "a tab record member has the wrong type";
  }
  return "unknown tab record error";
}

json toJSON(const TabRecord& tab) {
  json object{{"id", tab.id}, {"host", tab.host}, {"user", tab.user}, {"title", tab.title}};
  if (tab.port) object["port"] = *tab.port;
  if (tab.cwd) object["cwd"] = *tab.cwd;
  if (tab.closedAt) object["closedAt"] = PointInTime::toJSON(*tab.closedAt);
  if (tab.local) object["local"] = *tab.local;
  return object;
}

std::expected<TabRecord, TabRecordError> decodeTabRecord(const json& value) {
  if (!value.is_object()) return std::unexpected(TabRecordError::notObject);
  Reader r(value);
  TabRecord tab;
  tab.id = r.required("id");
  tab.host = r.required("host");
  tab.user = r.required("user");
  tab.title = r.required("title");
  tab.port = r.integer("port");
  tab.cwd = r.string("cwd");
  tab.closedAt = r.time("closedAt");
  tab.local = r.boolean("local");
  // Must follow the last read. With {"id": 7} and no host the result is badMember, since id is
  // read first.
  if (const auto error = r.error()) return std::unexpected(*error);
  return tab;
}

}  // namespace vesk
