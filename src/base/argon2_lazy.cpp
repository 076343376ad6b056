/*
 * Looks up two libargon2 functions by name on the first api() call and keeps the outcome in a
 * function-local static, so a failed load is remembered and not tried again.
 */
#include "base/argon2_lazy.h"

#include "base/lazy_library.h"

namespace brinvel::argon2_lazy {

namespace {

struct Loaded {
  Api api{};
  std::optional<FailureText> why;  // none when every function was found
};

Loaded load() {
  Loaded l;
  LazyLibrary lib("libargon2.so.1", "libargon2");
  lib.take("argon2_hash", l.api.hash);
  lib.take("argon2_error_message", l.api.error_message);
  l.why = lib.why();
  return l;
}

}  // namespace

const Api* api(std::optional<FailureText>* why) {
  static const Loaded loaded = load();
  if (loaded.why) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace brinvel::argon2_lazy
