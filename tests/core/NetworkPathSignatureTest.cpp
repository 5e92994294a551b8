/*
 * Fixes the text signature of a network state and the rule, based on two such signatures, for when
 * to reconnect.
 */
#include <vesk/core/NetworkPathSignature.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace vesk {
namespace {

TEST(NetworkPathSignature, Make) {
  struct Row {
    bool satisfied;
    std::vector<std::string> interfaces;
    const char* signature;
  };
  // Names are sorted by byte, whatever order they arrive in: "Wi-Fi" precedes "en0" because
  // capitals sort before small letters. A state that is not satisfied drops its names.
  const Row rows[] = {
      {true, {"en0", "utun3"}, "up:en0,utun3"},
      {true, {"utun3", "en0"}, "up:en0,utun3"},
      {true, {}, "up:"},
      {true, {"en1", "en0", "Wi-Fi", "en10"}, "up:Wi-Fi,en0,en1,en10"},
      {false, {"en0"}, "down"},
      {false, {}, "down"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.signature);
    EXPECT_EQ(NetworkPathSignature::make(row.satisfied, row.interfaces), row.signature);
  }
}

TEST(NetworkPathSignature, ShouldReconnect) {
  struct Row {
    std::optional<std::string_view> last;
    std::string_view current;
    bool reconnect;
  };
  // With no earlier signature nothing reconnects, not even "up:en0"; after that a difference in
  // either direction does.
  const Row rows[] = {
      {std::nullopt, "down", false}, {std::nullopt, "up:en0", false},
      {"down", "up:en0", true},      {"up:en0", "up:en0,utun3", true},
      {"up:en0", "down", true},      {"up:en0", "up:en0", false},
      {"down", "down", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.last.value_or("(none)")) + " -> " + std::string(row.current));
    EXPECT_EQ(NetworkPathSignature::shouldReconnect(row.last, row.current), row.reconnect);
  }
}

}  // namespace
}  // namespace vesk
