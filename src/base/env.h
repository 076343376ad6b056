#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace brinvel::env {

// The value when set and valid UTF-8; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> get(const char* name);
// Set (even to the empty text) and valid UTF-8.
bool present(const char* name);
// The value trimmed, when set, valid UTF-8 and not empty once trimmed.
std::optional<std::string> get_nonblank(const char* name);
// HOME when set and non-empty, else the password database entry of the user.
std::optional<std::filesystem::path> home_dir();
// TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();
// The language of messages as a tag ("en-US", "zh-CN"): LC_ALL, LC_MESSAGES,
// LANG in the order the C library reads them; none for unset, "C" or "POSIX".
std::optional<std::string> message_locale();

}  // namespace brinvel::env
