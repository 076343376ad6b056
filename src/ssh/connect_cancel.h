#pragma once
// A connect the person cancelled: a kind the connect's own steps decide on,
// and a fixed text the interface recognises (it shows no failure for it).
#include "base/error.h"

namespace brinvel::ssh {

inline constexpr const char* kConnectCancelled = "__CONNECT_CANCELLED__";
inline AppError connect_cancelled() { return AppError::cancelled(kConnectCancelled); }

}  // namespace brinvel::ssh
