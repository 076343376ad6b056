/*
 * Turns text from a server, a page or an address into one file name that can be joined to a
 * folder. The entry points differ only in where they cut the name out; what they cut ends in the
 * sanitizer, which holds the character rules and the default name.
 */
#include "browser/download_names.h"

#include <filesystem>

#include "base/text.h"

namespace brinvel::browser {

namespace {

std::string trim_chars(std::string s, std::string_view chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

constexpr std::string_view kSpace = " \t\r\n\v\f";

}  // namespace

// Characters are replaced before the ends are trimmed: " ..a/b?.txt. " becomes " ..a_b_.txt. " and
// then "a_b_.txt".
std::string sanitize_download_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // NUL and the path and wildcard characters never reach the file system.
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos || c == '\0') out += '_';
    else out += c;
  }
  // Spaces and dots at either end go together: ". .. ." is no name (and
  // never "." or ".."), so it falls back to the default.
  out = trim_chars(out, " \t\r\n\v\f.");
  return out.empty() ? "download.bin" : out;
}

std::string download_name_from_url(std::string_view url) {
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  last = last.substr(0, last.find_first_of("?#"));
  return last.empty() ? "download.bin" : sanitize_download_file_name(last);
}

std::optional<std::string> content_disposition_name(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  auto at = value.find("filename=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + 9);
  std::string v(rest.substr(0, rest.find(';')));
  // The order peels the value from outside in; the last pass removes spaces that stood inside the
  // quotes, so "\" a.txt \"" gives "a.txt".
  v = trim_chars(v, kSpace);
  v = trim_chars(v, "\"");
  v = trim_chars(v, "'");
  v = trim_chars(v, kSpace);
  if (text::starts_with(v, "UTF-8''")) v = v.substr(7);
  if (v.empty()) return std::nullopt;
  return sanitize_download_file_name(v);
}

std::string download_file_name_for(std::string_view proposed, std::string_view url) {
  // Only the last path component counts, so "/tmp/a.pdf" proposes "a.pdf"; a blank one falls
  // through to the address.
  std::string name = std::filesystem::path(std::string(proposed)).filename().string();
  if (!text::trim(name).empty()) return sanitize_download_file_name(name);
  return download_name_from_url(url);
}

}  // namespace brinvel::browser
