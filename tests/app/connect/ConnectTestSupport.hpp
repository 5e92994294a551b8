#pragma once

// Small helpers shared by the tests of `vesk connect`'s units.

#include "support/Support.hpp"
#include <vesk/protocol/Bytes.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app::test_connect {

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// XDG_STATE_HOME pointed at a scratch folder for one test.
struct StateHome {
  test::TempDir dir;
  std::optional<std::string> old;
  StateHome() {
    if (const char* v = std::getenv("XDG_STATE_HOME")) old = v;
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  }
  ~StateHome() {
    if (old) {
      ::setenv("XDG_STATE_HOME", old->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
};

}  // namespace vesk::app::test_connect
