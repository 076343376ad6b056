#pragma once
// A failed transfer in this program's own words, read from the sentence
// libcurl gave another program built on it: git passes curl's sentence on
// as it is ("unable to access '<url>': <sentence>"), in English whatever the
// person's language, where a request of the program's own is worded by the
// failure's code (base/http.cpp owns both).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinvel::http {

// libcurl's sentence about a failed transfer of `url` (its error buffer's,
// under either TLS library, or curl_easy_strerror's) in the words a failed
// request of this program's own with the same code gives, naming the host
// (and port) curl's sentence names where it names one (a proxy's, when one
// stands between); nullopt for a sentence that names no failure this reader
// knows. Failure words, as the rest of the line they go into becomes.
std::optional<FailureText> transfer_failure_said(std::string_view said, std::string_view url);

}  // namespace brinvel::http
