#pragma once
// A caller's text as a failure quotes it: whole when short, else its start
// (cut on a character boundary) followed by its length, so that a reply
// never echoes back a whole argument of 100 KB.
#include <string>
#include <string_view>

namespace brinvel::text {

std::string excerpt(std::string_view s);

}  // namespace brinvel::text
