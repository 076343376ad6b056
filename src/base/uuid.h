#pragma once
// Random identifiers.
#include <string>

namespace brinvel::uuid {

// A random version-4 UUID, lower-case and hyphenated
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
std::string new_v4();

}  // namespace brinvel::uuid
