#pragma once
// libargon2, loaded when a key is first derived (the sealed settings'
// password, an encrypted PuTTY key) rather than at every start of every
// program (base/lazy_library.h).
#include <argon2.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace brinvel::argon2_lazy {

struct Api {
  decltype(&::argon2_hash) hash;
  decltype(&::argon2_error_message) error_message;
};

// The library's functions, loaded once; null when it cannot be loaded, with
// the reason in `why` ("libargon2 could not be loaded: …").
const Api* api(std::optional<FailureText>* why = nullptr);

}  // namespace brinvel::argon2_lazy
