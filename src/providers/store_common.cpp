/*
 * Turns what the agents' session files hold into common forms, and copies, rewrites or walks those
 * files. Integer times pass through local_time_from_epoch_seconds, whose range check guards the
 * conversion to text. A clone is first built in a staging directory with copy_dir_recursive and
 * then given its final name by publish_dir, while write_rewritten_jsonl gathers the whole new text
 * before it writes. The functions share no state, and file errors come back as a Status, an empty
 * optional or false.
 */
#include "providers/store_common.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

bool is_safe_session_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

AppError unsafe_session_id_error(std::string_view id) { return AppError("非法的会话 ID: " + std::string(id)); }

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// Repeats until no ending is left: "a.jsonl.jsonl" becomes "a", and a name that is only ".jsonl"
// becomes empty.
std::string strip_jsonl_suffix(std::string name) {
  while (text::ends_with(name, ".jsonl")) name.resize(name.size() - 6);
  return name;
}

std::string local_time_text(std::optional<std::time_t> t) { return t ? time_text::local(*t) : std::string(); }

void sort_newest_first(std::vector<CliSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const CliSession& a, const CliSession& b) { return a.updated_at > b.updated_at; });
}

std::string normalize_project_path(std::string_view path) {
  std::string s(text::trim(path));
  // Backslashes are turned first so that the loop below has one separator to look for. "C:\work\\"
  // becomes "C:/work", while "C:\" stops at "C:/" because a three-character text with a colon
  // second is left alone.
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/' && !(s.size() == 3 && s[1] == ':')) s.pop_back();
  return s;
}

// Unlike normalize_project_path this neither trims blanks nor spares roots: "/" becomes empty and
// "C:/" becomes "C:".
std::string strip_trailing_slashes(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> session_cwd_from_info(const Json& value) {
  static constexpr const char* keys[] = {"working_directory", "workingDirectory", "cwd", "working_dir", "workspace"};
  // The order of `keys` is the priority within one object, and an empty text counts as absent so
  // that a later key can still answer.
  auto pick = [](const Json& obj) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    for (const char* k : keys)
      if (auto* s = str_member(obj, k); s && !s->empty()) return *s;
    return std::nullopt;
  };
  // Any usable key inside `info` beats every key of the outer object, even one that stands earlier
  // in the list.
  if (value.is_object())
    if (auto info = value.find("info"); info != value.end())
      if (auto v = pick(*info)) return v;
  return pick(value);
}

std::string local_time_from_epoch_seconds(std::int64_t secs) {
  // Years beyond four digits do not fit the text form the stores use.
  constexpr std::int64_t kLimit = 253402300799;  // 9999-12-31T23:59:59Z
  // Both bounds are inclusive; a value outside them gives an empty text, which the callers below
  // read as "no time".
  if (secs < -62135596800 || secs > kLimit) return {};
  return time_text::local(static_cast<std::time_t>(secs));
}

// The division drops the milliseconds and rounds toward zero: 1999 becomes 1 and -1500 becomes -1.
std::string format_timestamp_ms(std::int64_t ms) { return local_time_from_epoch_seconds(ms / 1000); }

std::optional<std::string> local_time_of_record(std::optional<std::string_view> stamp) {
  if (!stamp) return std::nullopt;
  auto t = parse_rfc3339(*stamp);
  if (!t) return std::nullopt;
  auto text = time_text::local(*t);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> local_time_from_ms_value(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  std::int64_t ms;
  // is_number_integer holds for signed and unsigned values alike, so the two are read apart. An
  // unsigned value above INT64_MAX is refused before the cast, which would otherwise turn it
  // negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    ms = static_cast<std::int64_t>(u);
  } else {
    ms = v.get<std::int64_t>();
  }
  auto t = format_timestamp_ms(ms);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> uint_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed value counts as long as it is not negative; -1, fractions and numbers written as text
  // give none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string timestamp_text_from_keys(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return {};
  for (const char* k : keys) {
    auto it = value.find(k);
    if (it == value.end()) continue;
    if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      // An empty text lets the next key try, but a text that does not parse ends the search and is
      // returned unchanged.
      if (s.empty()) continue;
      if (auto t = parse_rfc3339(s)) return time_text::local(*t);
      return s;
    }
    if (it->is_number_integer()) {
      std::int64_t n;
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) continue;
        n = static_cast<std::int64_t>(u);
      } else {
        n = it->get<std::int64_t>();
      }
      // 1700000000000 is above the threshold and is divided to 1700000000, while 1700000000 is
      // taken as seconds already. A number whose time is out of range gives an empty text, and the
      // search goes on with the next key.
      auto text = local_time_from_epoch_seconds(n > 1000000000000LL ? n / 1000 : n);
      if (!text.empty()) return text;
    }
  }
  return {};
}

// stat follows symbolic links, so a link reports the time of the file it points to.
std::optional<FileTime> file_mtime(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

namespace {

std::string flatten(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Dropping "\r" here makes a "\r\n" pair one space instead of two.
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

// In UTF-8 each byte after the first of a character has the top bits 10; the mask keeps just those
// two bits.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Only the text is folded here, so the needle must arrive folded already or it will not match.
std::string search_excerpt(std::string_view t, std::string_view needle) {
  auto lower = text::fold_case(t);
  auto p = needle.empty() ? std::string::npos : lower.find(needle);
  // The position found in the folded text is used as a position in the original. The bound check
  // sends a match that would end past the original to the fallback below.
  if (p != std::string::npos && p + needle.size() <= t.size()) {
    // With p = 100 and a 5-byte needle the excerpt spans bytes 40 to 165, or to the end of a
    // shorter text. Start then moves back and end moves forward to whole characters, so the
    // context can be a few bytes longer than 60.
    size_t start = p < 60 ? 0 : p - 60;
    while (start > 0 && is_continuation(t[start])) --start;
    size_t end = std::min(t.size(), p + needle.size() + 60);
    while (end < t.size() && is_continuation(t[end])) ++end;
    std::string out;
    if (start != 0) out += "...";
    out += flatten(t.substr(start, end - start));
    if (end < t.size()) out += "...";
    return out;
  }
  // An empty needle also lands here.
  auto head = take_chars(t, 120);
  auto out = flatten(head);
  if (head.size() < t.size()) out += "...";
  return out;
}

std::optional<std::string> sorted_compact_json(std::string_view json_text,
                                               const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json j = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  // Runs outside the try block, so an exception thrown by `edit` reaches the caller.
  if (edit) edit(j);
  // dump throws on text that is not valid UTF-8.
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status<> copy_dir_recursive(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  // An existing directory is no error, so copying onto one merges the trees and overwrites files
  // of the same name.
  stdfs::create_directories(to, ec);
  if (ec) return AppError::io(ec);
  stdfs::directory_iterator it(from, ec), end;
  if (ec) return AppError::io(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return AppError::io(ec);
    auto target = to / it->path().filename();
    // symlink_status looks at the entry itself. With a call that follows links, a link to a
    // directory would be walked as one, and a link to a parent could recurse without end.
    auto st = it->symlink_status(ec);
    if (ec) return AppError::io(ec);
    if (st.type() == stdfs::file_type::directory) {
      TRY(copy_dir_recursive(it->path(), target));
    } else if (st.type() == stdfs::file_type::symlink) {
      // The link itself, pointing where it pointed; its target is never read.
      auto dest = stdfs::read_symlink(it->path(), ec);
      if (ec) return AppError::io(ec);
      // create_symlink fails on a name that exists, so an old entry goes first; if the removal
      // fails, the creation reports it.
      stdfs::remove(target, ec);
      stdfs::create_symlink(dest, target, ec);
      if (ec) return AppError::io(ec);
    } else if (st.type() == stdfs::file_type::regular) {
      stdfs::copy_file(it->path(), target, stdfs::copy_options::overwrite_existing, ec);
      if (ec) return AppError::io(ec);
    }
    // Pipes, sockets and devices are no session data, and opening a pipe blocks.
  }
  return ok_unit();
}

Status<> publish_dir(const stdfs::path& staging, const stdfs::path& target) {
  // The flag makes the check for an existing target and the rename one step, so nothing can take
  // the name in between. Like any rename it needs both paths on the same file system.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return ok_unit();
  // Saved at once, because later calls may change errno. Only EINVAL and ENOSYS lead to the
  // fallback; any other error, such as a taken name, is final.
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return AppError::io(std::error_code(e, std::generic_category()));
  // File systems without the no-replace flag: check, then rename.
  if (path_present(target)) return AppError::io(std::error_code(EEXIST, std::generic_category()));
  std::error_code ec;
  stdfs::rename(staging, target, ec);
  if (ec) return AppError::io(ec);
  return ok_unit();
}

std::optional<Json> read_json_file(const stdfs::path& p) {
  auto content = fs::read_file(p);
  if (!content.ok()) return std::nullopt;
  Json j = Json::parse(content->begin(), content->end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string markdown_export_head(const std::string& title, const std::string& project, const std::string& sid,
                                 std::size_t message_count, db::Language language) {
  std::string md = "# " + title + "\n\n";
  if (language == db::Language::English) {
    // The two spaces before the line break are Markdown's hard break; without them the quoted
    // lines would flow into one.
    md += "> **Project path**: `" + project + "`  \n";
    md += "> **Session ID**: `" + sid + "`  \n";
    md += "> **Messages**: " + std::to_string(message_count) + "\n\n";
    return md;
  }
  md += "> **项目路径**: `" + project + "`  \n";
  md += "> **会话 ID**: `" + sid + "`  \n";
  md += "> **消息数**: " + std::to_string(message_count) + "\n\n";
  return md;
}

void append_markdown_icon_turns(std::string& md, const std::vector<CliMessage>& msgs, std::string_view assistant) {
  for (const auto& m : msgs) {
    // A separator or a reader's note stands between turns; a failure is the agent's own.
    if (m.role == "system") {
      md += "---\n\n*" + m.content + "*\n\n";
      continue;
    }
    md += "### ";
    if (m.role == "error") {
      md += "⚠️ Error";
    } else if (m.role == "human") {
      md += "👨💻 User";
    } else {
      // Any role not tested by name above is shown as the assistant's.
      md += "🤖 ";
      md += assistant;
    }
    md += "\n\n" + m.content + "\n\n";
  }
}

void append_markdown_labelled_turns(std::string& md, const std::vector<CliMessage>& msgs, std::string_view assistant) {
  for (const auto& m : msgs) {
    // The agent's own failure is headed as one, not as the agent's words.
    std::string label = m.role == "human" ? std::string("用户")
                        : m.role == "error" ? std::string(assistant) + " 的错误"
                                            : std::string(assistant);
    md += m.timestamp ? "## " + label + "（" + *m.timestamp + "）\n\n" : "## " + label + "\n\n";
    md += m.content + "\n\n";
  }
}

Status<> write_rewritten_jsonl(const stdfs::path& source, const stdfs::path& target,
                               const std::function<void(nlohmann::json&)>& edit, std::optional<std::size_t> max_line) {
  // Every line is written back: one too long to be read whole, or a read
  // that failed, makes the rewrite refuse rather than lose it.
  TRY_ASSIGN(auto reader, LineReader::open(source, LineReader::LongLines::Stop));
  if (max_line) reader.set_max_line(*max_line);
  std::string content, line;
  std::uint64_t number = 0;
  while (reader.next(line)) {
    ++number;
    if (is_blank(line)) continue;
    auto rewritten = sorted_compact_json(line, edit);
    // A line that does not parse, or cannot be written again, goes into the copy unchanged.
    content += rewritten.value_or(line);
    content += '\n';
  }
  // The loop ends in the same way at the end of the file, at a line that is too long and at a
  // failed read. These checks tell them apart and must stay before the write, or a shortened copy
  // would be published.
  if (reader.too_long())
    return AppError::invalid_input("会话文件第 " + std::to_string(number + 1) + " 行超过 " +
                                   std::to_string(reader.max_line()) + " 字节，无法改写（不丢弃任何一行）: " +
                                   source.string());
  if (reader.failed()) return AppError::io("读取会话文件失败: " + source.string());
  fs::AtomicWriteOptions opt;
  opt.backup = false;
  if (auto w = fs::write_file_atomic(target, content, opt); !w.ok()) return AppError::io(w.error().text());
  return ok_unit();
}

std::optional<std::string> newest_jsonl_session_id(
    const stdfs::path& folder, const std::function<std::optional<std::string>(const std::string&)>& id_of) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  FileTime best_time;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!text::ends_with(name, ".jsonl")) continue;
    auto id = id_of(name);
    auto t = file_mtime(it->path());
    if (!id || !t) continue;
    // The comparison is strict, so of files with equal times the first one met stays, and
    // directory order is not fixed.
    if (!best || *t > best_time) {
      best = std::move(id);
      best_time = *t;
    }
  }
  return best;
}

Status<> for_each_jsonl_in_subfolders(
    const stdfs::path& dir, const std::function<bool(const stdfs::path& folder, const stdfs::path& file)>& visit) {
  std::error_code ec;
  stdfs::directory_iterator pit(dir, ec), end;
  if (ec) return AppError::io(ec);
  for (; pit != end; pit.increment(ec)) {
    if (ec) return AppError::io(ec);
    if (!is_dir(pit->path())) continue;
    // A separate error code keeps a subfolder's failure away from the outer walk, which reports
    // its own errors.
    std::error_code ec2;
    stdfs::directory_iterator fit(pit->path(), ec2);
    if (ec2) continue;
    for (; fit != end; fit.increment(ec2)) {
      if (ec2) break;
      if (!text::ends_with(fit->path().filename().string(), ".jsonl")) continue;
      // A stop asked for by `visit` leaves both loops and counts as success.
      if (!visit(pit->path(), fit->path())) return ok_unit();
    }
  }
  return ok_unit();
}

void add_token_usage(std::optional<TokenUsage>& sum, const TokenUsage& u) {
  if (!sum) sum = TokenUsage{};
  sum->input_tokens += u.input_tokens;
  sum->output_tokens += u.output_tokens;
  // The optional counts stay empty until some record gives one, which keeps "not reported" apart
  // from zero: none plus 5 is 5, and 5 plus none stays 5.
  if (u.cache_creation_tokens) sum->cache_creation_tokens = sum->cache_creation_tokens.value_or(0) + *u.cache_creation_tokens;
  if (u.cache_read_tokens) sum->cache_read_tokens = sum->cache_read_tokens.value_or(0) + *u.cache_read_tokens;
  if (u.cost_usd) sum->cost_usd = sum->cost_usd.value_or(0) + *u.cost_usd;
}

}  // namespace brinvel::providers
