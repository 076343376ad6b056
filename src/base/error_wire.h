#pragma once
// A failure as the window's page reads it. The window's bridge sends every
// failed reply as compact JSON {"code","message","data"}: the failure's own
// code ("NEED_PASSWORD", "THIRD_PARTY_DETECTED") or its kind as a stable word
// ("NOT_FOUND", "INVALID_INPUT", "OTHER"), the bare message without the
// kind's prefix, and the failure's data (AppError::with_data) when it has
// some: the values a view acts on, never read out of the words. The page
// words the kind and the message in its own language (ui/src/errors/).
// Callers outside the window (brinvel-invoke, MCP, logs) keep
// AppError::text() or the row's wire form.
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinvel {

// A kind as a stable word ("IO", "NOT_FOUND", "TIMED_OUT").
std::string_view kind_word(AppError::Kind kind);

// {"code": e's own code or its kind's word, "message": e.message(),
// "data": e.data() when it is a JSON object}.
std::string page_wire(const AppError& e);
// {"code","message"[,"data"]} of a structured failure.
std::string page_wire(const CommandError& e);

}  // namespace brinvel
