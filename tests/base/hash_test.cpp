// Comparison of secrets.
#include "base/hash.h"

#include <gtest/gtest.h>

namespace brinvel::hash {
namespace {

// Covers equal, differing, shorter and empty texts; the pair with an embedded NUL differs only
// after it, so a comparison that stopped at the NUL would fail.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {{"", "", true},       {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
               {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace brinvel::hash
