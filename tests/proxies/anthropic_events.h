/*
 * Splits event text at blank lines and turns each block's two lines into a pair, from which a test
 * can take the sequence of names or look at single payloads. Faults in the framing are reported as
 * failed expectations of the running test, not through the return value.
 */
#pragma once
// Reads the Anthropic event text the proxies write back into (name, data)
// pairs, checking the framing on the way.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace brinvel::proxies::testing {

using Events = std::vector<std::pair<std::string, Json>>;

inline Events read_events(const std::string& text) {
  Events out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event in: " << text.substr(pos);
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    auto nl = block.find('\n');
    EXPECT_EQ(block.rfind("event: ", 0), 0u) << block;
    EXPECT_NE(nl, std::string::npos) << block;
    // Without a second line there is no data to parse; the block is reported above and left out of
    // the result.
    if (nl == std::string::npos) continue;
    std::string name = block.substr(7, nl - 7);
    std::string data = block.substr(nl + 1);
    EXPECT_EQ(data.rfind("data: ", 0), 0u) << block;
    // Malformed JSON throws here, which ends the test instead of adding a failed expectation.
    Json json = Json::parse(data.substr(6));
    EXPECT_EQ(json.value("type", ""), name) << "the data's type names the event";
    out.emplace_back(name, std::move(json));
  }
  return out;
}

inline std::vector<std::string> names(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

}  // namespace brinvel::proxies::testing
