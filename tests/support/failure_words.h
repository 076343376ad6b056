#pragma once
// What the tests have of a failure's words and the program has not: they
// stream into an assertion's message (`ASSERT_TRUE(r.ok()) << r.error().text()`)
// read with the tests' key. Every test program includes this first.
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"

namespace brinvel {

inline std::ostream& operator<<(std::ostream& out, const FailureText& t) { return out << t.shown(words_for_test()); }

// The words of a failure that may be none (a state's last error, say).
inline std::optional<std::string> words_of(const std::optional<FailureText>& t) {
  if (!t) return std::nullopt;
  return t->shown(words_for_test());
}

}  // namespace brinvel
