#pragma once
// The one log target of everything the phone gateway records, so its lines
// are found together whichever part wrote them.

namespace brinvel::gateway {

inline constexpr const char* kLogTarget = "remote";

}  // namespace brinvel::gateway
