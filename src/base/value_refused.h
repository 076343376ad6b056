#pragma once
// A value a checked argument type refused (a relative path, a blank name) is
// the person's to change, unlike a value of the wrong shape, which is the
// caller's own fault: its refusal carries this code, by which a row's decoder
// tells the two apart (module/command_table).
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace brinvel {

inline constexpr const char* kValueRefused = "VALUE_REFUSED";

inline Err<AppError> value_refused(std::string words) { return err(AppError::coded(kValueRefused, std::move(words))); }

}  // namespace brinvel
