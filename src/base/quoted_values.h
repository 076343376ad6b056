#pragma once
// A failure sent back to a caller quotes what the caller gave cut, with its
// length (text::excerpt), wherever the wording put it: a long text, and an
// object or array whose JSON is long. Applied where a reply is encoded (the
// rows' dispatcher, the MCP host's tool results, the gateway's answers), so
// that no reply echoes back a whole argument of 100 KB or an object of
// 100,000 keys, whichever code worded the failure.
#include <string>

#include "base/json.h"

namespace brinvel {

// `failure` with every long value of `given` it quotes cut: as the value's
// own text, as its JSON (a structured value's compact JSON, a text's JSON
// escapes as a coded failure's JSON holds them).
std::string cut_quoted_values(std::string failure, const Json& given);

}  // namespace brinvel
