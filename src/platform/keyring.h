#pragma once
// The desktop's Secret Service keyring: one secret per entry, an entry named
// by the two attributes "service" and "account". Failures carry the keyring's
// own message; callers put their own words in front.
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::platform::keyring {

// None when the keyring holds no such entry.
Result<std::optional<std::string>> get_secret(const std::string& service, const std::string& account);
// Replaces the secret of every entry with these attributes, or creates one
// labelled `label` in the default collection.
Status<> set_secret(const std::string& service, const std::string& account, const std::string& label,
                    const std::string& secret);
// An entry that does not exist counts as deleted.
Status<> delete_secret(const std::string& service, const std::string& account);

}  // namespace brinvel::platform::keyring
