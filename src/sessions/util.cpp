/*
 * Checks that a name stays one path entry, turns a failed check into an error for session ids, and
 * reads file modification times.
 */
#include "sessions/util.h"

#include <sys/stat.h>

#include <array>

#include "base/text.h"

namespace brinvel::sessions {

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

Status<> check_session_id(std::string_view id) {
  if (!is_plain_component(id)) return err("非法的会话 ID: " + std::string(id));
  return ok_unit();
}


std::optional<std::int64_t> mtime_nanos(const stdfs::path& p) {
  struct stat st {};
  // A failed stat gives nullopt; 2 s and 5 ns give 2000000005.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace brinvel::sessions
