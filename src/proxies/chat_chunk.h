#pragma once
// A Chat Completions stream chunk of the common shape, read without building
// a document. Nearly every chunk of a streamed answer is one piece of text,
//   {"id":..,"choices":[{"index":0,"delta":{"content":"..."},"finish_reason":null}]}
// and the proxies translate dozens of them per answer, so they read just the
// members they use. A chunk of any other shape (tool calls, a usage object,
// a member of that path repeated or of an unexpected type, text that is not
// JSON or nests deeper than kJsonDepthLimit) is not read: the caller parses it
// into a document and decides as for any chunk.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel::proxies {

struct PlainChunk {
  std::optional<std::string> content;        // choices[0].delta.content when a string
  // not words: the upstream's finish code, choices[0].finish_reason when a string
  std::optional<std::string> finish_reason;
};

// The chunk when it has the plain shape (its usage absent or null, no tool
// calls); nothing otherwise.
std::optional<PlainChunk> read_plain_chunk(std::string_view data);

}  // namespace brinvel::proxies
