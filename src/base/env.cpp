/*
 * Reads settings from the environment, with fallbacks for the home and temporary directories. Text
 * goes through get(), which treats a value that is not valid UTF-8 as unset; the directories are
 * read raw, since a path may hold any bytes.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace brinvel::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool present(const char* name) { return get(name).has_value(); }

std::optional<std::string> get_nonblank(const char* name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> message_locale() {
  auto lang = get("LC_ALL");
  // An empty variable counts as unset and passes the choice on to the next.
  if (!lang || lang->empty()) lang = get("LC_MESSAGES");
  if (!lang || lang->empty()) lang = get("LANG");
  if (!lang || lang->empty() || *lang == "C" || *lang == "POSIX") return std::nullopt;
  // Drops the character set: "de_DE.UTF-8" becomes "de-DE".
  std::string l = lang->substr(0, lang->find('.'));
  for (auto& c : l)
    if (c == '_') c = '-';
  return l;
}

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::filesystem::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // pw_dir points into buf, so the path is copied out before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return std::filesystem::path(t);
  return "/tmp";
}

}  // namespace brinvel::env
