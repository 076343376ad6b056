#pragma once
// Reading loosely typed JSON (agents' files, peers' messages) without
// exceptions, and the two fixed forms the program writes it in.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace brinvel {

// Compact JSON; invalid UTF-8 inside strings is replaced rather than thrown
// on, since the texts often come from outside.
std::string compact_json(const Json& value);

// Typed member access of loosely typed JSON: absent when the value is no
// object, lacks the member, or the member has another type.
const Json* member(const Json& obj, const char* key);
// The text of a string member, borrowed from `obj`.
const std::string* str_member(const Json& obj, const char* key);
std::optional<std::string> string_member(const Json& obj, const char* key);
// An integer member that fits a signed 64-bit value; floats and strings are absent.
std::optional<std::int64_t> int_member(const Json& obj, const char* key);

// The value with every object's members in ascending byte order of their
// names, at every depth: the one form of files whose writers sort them.
Json sorted_keys(const Json& value);

}  // namespace brinvel
