#pragma once
// The members the usage readers take from a parsed record: counters by the
// agents' JSON rule (a non-negative integer, anything else counts 0) and
// nested objects.
#include <cstdint>

#include "base/json.h"
#include "providers/store_common.h"

namespace brinvel::usage {

inline std::uint64_t counter(const Json& o, const char* key) { return providers::uint_member(o, key).value_or(0); }

// The member when it is an object; none for anything else.
inline const Json* object_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace brinvel::usage
