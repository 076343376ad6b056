#include "sessions/analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "base/casefold.h"
#include "base/text.h"
#include "providers/utils.h"
#include "sessions/claude_sessions.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;
using providers::str_member;

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

const Json* assistant_blocks(const Json& r) {
  auto m = r.find("message");
  if (m != r.end() && m->is_object()) {
    auto c = m->find("content");
    if (c != m->end()) return c->is_array() ? &*c : nullptr;
  }
  auto c = r.find("content");
  if (c != r.end() && c->is_array()) return &*c;
  return nullptr;
}

std::string text_member(const Json& obj, const char* key) {
  auto* s = str_member(obj, key);
  return s ? *s : std::string();
}

}  // namespace

std::string search_snippet(const std::string& t, size_t p, size_t q) {
  size_t start = p < 60 ? 0 : p - 60;
  while (start > 0 && start < t.size() && is_continuation(static_cast<unsigned char>(t[start]))) --start;
  size_t end = std::min(t.size(), p + q + 60);
  while (end < t.size() && is_continuation(static_cast<unsigned char>(t[end]))) ++end;
  std::string out;
  if (start > 0) out += "...";
  for (size_t i = start; i < end; ++i) {
    if (t[i] == '\n') out += ' ';
    else if (t[i] != '\r') out += t[i];
  }
  if (end < t.size()) out += "...";
  return out;
}

namespace {

// Reads files in large blocks and calls `on_hit` for every line whose
// lower-cased text contains `needle` (already lower-cased), with the line
// (without "\r\n") and its 1-based number, until it returns true. The
// cheap test runs over whole blocks, so a line without a hit costs one
// folding pass and a substring search; the buffers serve every file.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t count_newlines(std::string_view s) {
  std::uint64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    std::uint64_t t = x ^ ('\n' * kOnes);
    std::uint64_t zero = ~(((t & ~kHigh) + ~kHigh) | t | ~kHigh);
    n += static_cast<std::uint64_t>(__builtin_popcountll(zero));
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

class BlockScanner {
 public:
  explicit BlockScanner(std::string needle) : needle_(std::move(needle)) {
    ascii_ = std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    grow(1 << 20);
  }

  template <class F>
  bool scan(const stdfs::path& path, F&& on_hit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t have = 0;
    std::uint64_t line_no = 1;  // the number of the line at raw_[0]
    bool eof = false, stopped = false;
    while (!eof && !stopped) {
      if (have == cap_) grow(cap_ * 2);  // a line longer than the buffer
      ssize_t n = ::read(fd, raw_.get() + have, cap_ - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) eof = true;
      have += static_cast<size_t>(n);
      size_t usable = have;
      if (!eof) {
        auto* nl = static_cast<const char*>(::memrchr(raw_.get(), '\n', have));
        if (!nl) continue;
        usable = static_cast<size_t>(nl - raw_.get()) + 1;
      }
      stopped = block(std::string_view(raw_.get(), usable), line_no, on_hit);
      std::memmove(raw_.get(), raw_.get() + usable, have - usable);
      have -= usable;
    }
    ::close(fd);
    return stopped;
  }

 private:
  void grow(size_t cap) {
    std::unique_ptr<char[]> next(new char[cap]);
    if (raw_) std::memcpy(next.get(), raw_.get(), cap_);
    raw_ = std::move(next);
    cap_ = cap;
  }

  template <class F>
  bool block(std::string_view raw, std::uint64_t& line_no, F& on_hit) {
    // An ASCII query only ever matches ASCII bytes, so folding A-Z is enough
    // (and vectorises); other queries need the full folding.
    std::string_view lowered;
    if (ascii_) {
      if (folded_.size() < raw.size()) folded_.resize(raw.size());
      text::fold_ascii_into(raw, folded_.data());
      lowered = std::string_view(folded_.data(), raw.size());
    } else {
      folded_ = text::fold_case(raw);
      lowered = folded_;
    }
    size_t counted = 0, from = 0;
    while (from < raw.size()) {
      size_t hit = needle_.empty() ? from : lowered.find(needle_, from);
      if (hit == std::string_view::npos) break;
      size_t start = hit == 0 ? std::string_view::npos : raw.rfind('\n', hit - 1);
      start = start == std::string_view::npos ? 0 : start + 1;
      if (start < from) start = from;
      size_t end = raw.find('\n', hit);
      if (end == std::string_view::npos) end = raw.size();
      line_no += count_newlines(raw.substr(counted, start - counted));
      counted = start;
      auto line = raw.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (on_hit(line, line_no)) return true;
      from = end + 1;
    }
    line_no += count_newlines(raw.substr(counted));
    return false;
  }

  std::string needle_;
  bool ascii_ = true;
  std::unique_ptr<char[]> raw_;
  size_t cap_ = 0;
  std::string folded_;
};

}  // namespace

Result<std::vector<SearchResult>> search_transcripts(const stdfs::path& projects_dir,
                                                                  const std::string& query,
                                                                  std::uint64_t max_results) {
  std::vector<SearchResult> out;
  if (!providers::path_present(projects_dir)) return out;
  std::error_code ec;
  stdfs::directory_iterator it(projects_dir, ec), end;
  if (ec) return err(AppError::io_message(ec));
  const std::string needle = text::fold_case(query);
  BlockScanner scanner(needle);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    auto project = it->path().filename().string();
    stdfs::directory_iterator files(it->path(), e2);
    if (e2) continue;
    for (; files != end; files.increment(e2)) {
      if (e2) break;
      auto name = files->path().filename().string();
      if (!text::ends_with(name, ".jsonl")) continue;
      auto session = name.substr(0, name.size() - 6);
      bool full = scanner.scan(files->path(), [&](std::string_view line, std::uint64_t number) {
        if (text::trim(line).empty()) return false;
        auto j = providers::parse_json_line(line);
        if (!j || !j->is_object()) return false;
        auto* type = str_member(*j, "type");
        if (!type) return false;
        std::string role;
        if (*type == "human" || *type == "user") role = "human";
        else if (*type == "assistant") role = "assistant";
        else return false;
        auto body = claude::claude_message_content(*j);
        if (!body) return false;
        auto p = text::fold_case(*body).find(needle);
        if (p == std::string::npos) return false;
        out.push_back({project, session, role, search_snippet(*body, p, needle.size()), number});
        return out.size() >= max_results;
      });
      if (full) return out;
    }
  }
  return out;
}

Result<std::vector<SearchResult>> search_sessions_content(const std::string& query,
                                                                       std::optional<std::uint64_t> max_results) {
  TRY_ASSIGN(auto home, require_claude_home());
  return search_transcripts(home / "projects", query, max_results.value_or(kDefaultSearchResults));
}

Result<SessionSummary> build_session_summary(const stdfs::path& transcript) {
  auto reader = providers::LineReader::open(transcript);
  if (!reader.ok()) return err(reader.error().message());
  SessionSummary s;
  std::set<std::string> modified, created;
  std::vector<std::string> commands;
  bool first_set = false;
  auto times = [&](const Json& r) {
    auto* ts = str_member(r, "timestamp");
    if (!first_set) {
      first_set = true;
      if (ts) s.first_message_at = *ts;
    }
    s.last_message_at = ts ? std::optional<std::string>(*ts) : std::nullopt;
  };
  std::string line;
  while (reader->next(line)) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto type = text_member(*j, "type");
    if (type == "human" || type == "user") {
      ++s.human_messages;
      ++s.total_messages;
      times(*j);
      if (s.key_topics.size() < 10) {
        if (auto body = claude::claude_message_content(*j)) {
          auto nl = body->find('\n');
          auto first = std::string(text::trim(nl == std::string::npos ? std::string_view(*body)
                                                                       : std::string_view(*body).substr(0, nl)));
          if (!first.empty()) {
            if (providers::char_count(first) > 120) first = std::string(providers::take_chars(first, 117)) + "...";
            s.key_topics.push_back(std::move(first));
          }
        }
      }
    } else if (type == "assistant") {
      ++s.assistant_messages;
      ++s.total_messages;
      times(*j);
      if (const Json* blocks = assistant_blocks(*j)) {
        for (const auto& b : *blocks) {
          if (text_member(b, "type") != "tool_use") continue;
          ++s.tool_use_count;
          auto name = text_member(b, "name");
          auto input = b.find("input");
          if (input == b.end() || !input->is_object()) continue;
          if (name == "Edit" || name == "edit") {
            if (auto* p = str_member(*input, "file_path")) modified.insert(*p);
          } else if (name == "Write" || name == "write") {
            if (auto* p = str_member(*input, "file_path")) created.insert(*p);
          } else if (name == "Bash" || name == "bash") {
            if (auto* c = str_member(*input, "command")) {
              auto cmd = std::string(text::trim(*c));
              if (!cmd.empty() && cmd.size() <= 200) commands.push_back(std::move(cmd));
            }
          }
        }
      }
    }
  }
  if (reader->failed()) return err(std::string("读取会话文件失败"));
  for (const auto& c : created) modified.erase(c);
  s.files_modified.assign(modified.begin(), modified.end());
  s.files_created.assign(created.begin(), created.end());
  if (commands.size() > 20) commands.erase(commands.begin(), commands.end() - 20);
  s.commands_executed = std::move(commands);
  return s;
}

Result<SessionSummary> generate_session_summary(const db::Database& db, const std::string& project_path,
                                                             const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto home, require_claude_home());
  TRY_ASSIGN(auto file, find_chain_transcript(db, home / "projects", project_path, session_id));
  return build_session_summary(file);
}

Result<SessionFileChanges> file_changes_of(const stdfs::path& transcript) {
  auto reader = providers::LineReader::open(transcript);
  if (!reader.ok()) return err(reader.error().message());
  SessionFileChanges out;
  std::string line;
  auto group = [&](const std::string& path) -> FileChangeGroup& {
    for (auto& g : out.files)
      if (g.file_path == path) return g;
    out.files.push_back({path, {}, {}});
    return out.files.back();
  };
  while (reader->next(line)) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object() || text_member(*j, "type") != "assistant") continue;
    const Json* blocks = assistant_blocks(*j);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (text_member(b, "type") != "tool_use" || !str_member(b, "name")) continue;
      auto input = b.find("input");
      if (input == b.end()) continue;
      auto name = text_member(b, "name");
      auto* path = str_member(*input, "file_path");
      if (!path) continue;
      if (name == "Edit" || name == "edit") {
        group(*path).edits.push_back({text_member(*input, "old_string"), text_member(*input, "new_string")});
        ++out.total_edits;
      } else if (name == "Write" || name == "write") {
        group(*path).writes.push_back({text_member(*input, "content")});
        ++out.total_writes;
      }
    }
  }
  if (reader->failed()) return err(std::string("读取会话文件失败"));
  return out;
}

Result<SessionFileChanges> get_session_file_changes(const db::Database& db,
                                                                 const std::string& project_path,
                                                                 const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto home, require_claude_home());
  TRY_ASSIGN(auto file, find_chain_transcript(db, home / "projects", project_path, session_id));
  return file_changes_of(file);
}

}  // namespace brinvel::sessions
