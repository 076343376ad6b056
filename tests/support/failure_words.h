#pragma once
// What the tests have of a failure's words and the program has not: they
// stream into an assertion's message (`ASSERT_TRUE(r.ok()) << r.error().text()`)
// read with the tests' key. Every test program includes this first.
#include <ostream>

#include "base/error.h"

namespace brinvel {

inline std::ostream& operator<<(std::ostream& out, const FailureText& t) { return out << t.shown(words_for_test()); }

}  // namespace brinvel
