#pragma once
// The error text a C library handed back, safe to put in a std::string.
#include <string>
#include <string_view>

namespace brinvel::text {

// `message`, or `when_missing` when the library gave none: libarchive,
// dlerror and others answer NULL (or "") for a failure they did not
// describe, and NULL must never reach a std::string.
inline std::string library_message(const char* message, std::string_view when_missing) {
  if (message && *message) return message;
  return std::string(when_missing);
}

}  // namespace brinvel::text
