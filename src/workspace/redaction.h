#pragma once
// Conversation text leaves the machine for a language model only after every
// credential and item of personal data it visibly carries is replaced by a
// placeholder tag. Pure text functions: no settings, no state, never fail.
#include <string>
#include <string_view>

namespace brinvel::workspace {

// Private keys, provider keys and tokens, authorization headers, key=value
// secrets and passwords in connection URLs.
std::string redact_secrets(std::string_view text);
// E-mail addresses, identity numbers, mobile numbers and IPv4 addresses.
// Neighbouring matches are all replaced: a number's boundary is looked at,
// never taken, so "13800138000,13900139000" loses both numbers.
std::string redact_personal_data(std::string_view text);

}  // namespace brinvel::workspace
