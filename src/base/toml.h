#pragma once
// The TOML library as every reader of the agents' files includes it. The
// library checks its parser's own expectations with assert(): a table header
// whose key starts with a character no key may start with ("[.x]") trips one
// in a build with assertions, just before the parser's own error path that
// refuses the text with a reason. Its checks are left out, so that every
// build takes that path.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>
