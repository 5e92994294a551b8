#pragma once

#include <optional>
#include <string_view>

namespace vesk {

// Trust tier of a saved host, least to most guarded.
enum class HostTier { dev, staging, prod };

constexpr std::string_view toString(HostTier tier) {
  switch (tier) {
    case HostTier::dev:
      return "dev";
    case HostTier::staging:
      return "staging";
    case HostTier::prod:
      return "prod";
  }
  return "prod";
}

// Only the exact lower-case words are tiers.
constexpr std::optional<HostTier> parseHostTier(std::string_view word) {
  if (word == "dev") return HostTier::dev;
  if (word == "staging") return HostTier::staging;
  if (word == "prod") return HostTier::prod;
  return std::nullopt;
}

}  // namespace vesk
