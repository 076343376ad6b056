// The key the tests read a failure's words with, to check what a person is
// shown. Only the test programs define it: the program itself has none, so
// code of the program that reads words this way does not link.
#include "base/error.h"

namespace brinvel {

FailureText::Key words_for_test() { return FailureText::Key(); }

}  // namespace brinvel
