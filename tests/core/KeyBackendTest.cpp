/*
 * Checks the choice between the two key backends and their text form. The enclave is chosen only
 * when it is available and the on-disk one is not preferred; the other three combinations give
 * onDisk. Each name parses back to its backend, and the other spellings tried give nullopt.
 */
#include <vesk/core/KeyBackend.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace vesk {
namespace {

TEST(KeyBackend, Choose) {
  struct Row {
    bool enclaveAvailable;
    bool preferOnDisk;
    KeyBackend expected;
  };
  const Row rows[] = {
      {true, false, KeyBackend::secureEnclave},
      {true, true, KeyBackend::onDisk},
      {false, false, KeyBackend::onDisk},
      {false, true, KeyBackend::onDisk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.enclaveAvailable << row.preferOnDisk);
    EXPECT_EQ(KeyBackend::choose(row.enclaveAvailable, row.preferOnDisk), row.expected);
  }
  static_assert(KeyBackend::choose(true, false) == KeyBackend::secureEnclave);
}

TEST(KeyBackend, RawValues) {
  for (const KeyBackend backend : {KeyBackend::secureEnclave, KeyBackend::onDisk}) {
    EXPECT_EQ(parseKeyBackend(toString(backend)), backend);
  }
  EXPECT_EQ(toString(KeyBackend::secureEnclave), "secureEnclave");
  EXPECT_EQ(toString(KeyBackend::onDisk), "onDisk");
  // Matching is exact: different case, a trailing space or a shortened name is enough to be
  // refused.
  for (const char* other : {"", "ondisk", "OnDisk", "secureEnclave ", "enclave"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parseKeyBackend(other), std::nullopt);
  }
  // The third entry is onDisk again, so equal values must hash alike to leave two.
  const std::unordered_set<KeyBackend> both{KeyBackend::secureEnclave, KeyBackend::onDisk,
                                            KeyBackend::choose(false, false)};
  EXPECT_EQ(both.size(), 2u);
}

}  // namespace
}  // namespace vesk
