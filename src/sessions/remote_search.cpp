// Searches on a host: the files of an agent's store that may hold the query
// come over into a private folder laid out as the store, and the agent's
// own search reads them there, as it reads this machine's.
#include "sessions/remote_library.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "agents/agent.h"
#include "agents/paths.h"
#include "base/casefold.h"
#include "base/fs.h"
#include "base/text.h"
#include "providers/antigravity/provider.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/jsonl_scan.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/utils.h"
#include "sessions/remote_library_parts.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;
using text::shell_single_quote;

// The latest modification time a copied file takes from the host (the end of year 9999).
constexpr std::int64_t kLatestFileTime = 253402300799;
// A search brings at most this many of the host's files over.
constexpr int kSearchFiles = 200;

// ---- searches on a host ----------------------------------------------------------------

// Bytes a JSON writer may put as an escape instead of as themselves.
bool json_may_escape(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/' || c == '<' || c == '>' || c == '&' || c == '\'';
}

// The grep options that keep every file whose text the local search could
// match. Folding keeps ASCII bytes ASCII, so the query's longest run of
// ASCII bytes a writer never escapes stands in a matching file, letters
// folded; a query without ASCII is looked for as written and folded, and
// one whose ASCII may all be escaped picks every file.
std::string search_prefilter(const std::string& query) {
  std::string best, run;
  bool ascii = false;
  for (char ch : query + '\x80') {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) ascii = true;
    if (c < 0x80 && !json_may_escape(c)) {
      run.push_back(ch);
    } else {
      if (run.size() > best.size()) best = run;
      run.clear();
    }
  }
  if (!best.empty()) return "-i -F -e " + shell_single_quote(best);
  if (ascii) return "-F -e ''";
  const std::string folded = text::fold_case(query);
  return "-F -e " + shell_single_quote(query) + (folded == query ? "" : " -e " + shell_single_quote(folded));
}

// "./a/b" as its plain names, none when any part could lead elsewhere.
std::optional<std::vector<std::string>> plain_relative_path(std::string rel) {
  if (!text::starts_with(rel, "./")) return std::nullopt;
  std::vector<std::string> parts;
  for (auto part : text::split(std::string_view(rel).substr(2), '/')) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// What a pick prints: records each ended by a NUL (a name may hold any
// other byte, a line feed too), a "./" path starting a group of files that
// come over in the same transfer, kSameGroup before a path of the group
// before it, kEveryTransfer before a path every transfer brings (what the
// readers of any group need: an index, a projects file).
constexpr char kSameGroup = '+';
constexpr char kEveryTransfer = '=';
constexpr std::string_view kNamesMark = "===NAMES===\n";

// The store's folder as the host names it, written and resolved, then the
// names the pick (or the store's find and grep) prints for `query`.
std::string pick_files_script(const SearchStore& store, const std::string& query) {
  const std::string picked = store.pick ? "{ " + store.pick(query) + "; } 2>/dev/null"
                                        : "find -L . " + store.files + " -exec env LC_ALL=C grep -l --null " +
                                              search_prefilter(query) + " {} + 2>/dev/null";
  return "R=" + store.root + "; [ -d \"$R\" ] || exit 0; cd \"$R\" || exit 0; echo \"===ROOT===$(pwd -L)\"; " +
         "echo \"===ROOT===$(pwd -P)\"; echo '" + std::string(text::trim(kNamesMark)) + "'; " + picked;
}

// Each of `names` (as the pick printed them) with its modification time
// (the readers date a session by its file when the file holds no time), in
// the order given; the names are quoted into the script, never read back.
std::string transfer_script(const SearchStore& store, const std::vector<std::string>& names) {
  std::string quoted;
  for (const auto& n : names) quoted += " " + shell_single_quote(n);
  return "R=" + store.root + "; cd \"$R\" || exit 0; for f in" + quoted +
         "; do echo '===FILE==='; echo \"===MTIME===$(stat -L -c '%Y %W' -- \"$f\" 2>/dev/null)\"; base64 < \"$f\"; done";
}

// The lines "<marker><text>" of `block`, in order.
std::vector<std::string> marked_lines(std::string_view block, std::string_view marker) {
  std::vector<std::string> out;
  for (auto line : text::split(block, '\n'))
    if (text::starts_with(line, marker)) out.emplace_back(line.substr(marker.size()));
  return out;
}

// The grep options keeping every log of streamed parts that may hold the
// folded `needle`: its rarest character, or an escape that may spell it.
std::string streamed_log_grep(const std::string& needle) {
  const std::string probe = providers::rare_char_of(needle);
  const bool plain = probe.size() == 1 && std::isalnum(static_cast<unsigned char>(probe[0]));
  return plain ? "-i -F -e " + shell_single_quote(probe) + " -e '\\u'" : "-e ''";
}

// Grok streams a reply in chunks over many lines, so the query need not
// stand in any one line of a session's update log; its rarest character
// does (or an escape that may spell it), as the local search reads it. A
// session is sent, summary and log, when its summary may hold the query or
// its log that character.
std::string grok_pick(const std::string& query) {
  const std::string in_log = streamed_log_grep(text::fold_case(query));
  return "for d in ./*/*/; do s=\"${d}summary.json\"; u=\"${d}updates.jsonl\"; [ -f \"$s\" ] || continue; "
         "if LC_ALL=C grep -q " + search_prefilter(query) + " \"$s\" || { [ -f \"$u\" ] && LC_ALL=C grep -q " +
         in_log + " \"$u\"; }; then printf '%s\\0' \"$s\"; [ -f \"$u\" ] && printf '+%s\\0' \"$u\"; fi; done";
}

}  // namespace

namespace {

// The files a pick names: the store's folder as the host names it, the
// files every transfer brings, and the groups that come over together.
struct PickedFiles {
  std::vector<std::string> host_roots;
  std::vector<std::string> every_transfer;
  std::vector<std::vector<std::string>> groups;
};

Result<PickedFiles> pick_host_files(remote::RemoteShell& shell, const SearchStore& store, const std::string& query) {
  TRY_ASSIGN(auto r, run(shell, pick_files_script(store, query), kScanLimit, kDigestCeiling,
                         scan_timeout(store.label, kScanLimit)));
  PickedFiles picked;
  const auto names_at = r.out.find(kNamesMark);
  picked.host_roots = marked_lines(std::string_view(r.out).substr(0, names_at), "===ROOT===");
  if (names_at == std::string::npos) return picked;
  for (auto record : text::split(std::string_view(r.out).substr(names_at + kNamesMark.size()), '\0')) {
    if (record.empty()) continue;
    if (record.front() == kEveryTransfer) {
      picked.every_transfer.emplace_back(record.substr(1));
    } else if (record.front() == kSameGroup) {
      if (!picked.groups.empty()) picked.groups.back().emplace_back(record.substr(1));
    } else {
      picked.groups.push_back({std::string(record)});
    }
  }
  return picked;
}

// The groups [from, to) of `picked` such that one transfer brings at most
// kSearchFiles of their files (and always one group, however many it holds).
std::size_t transfer_end(const PickedFiles& picked, std::size_t from) {
  std::size_t to = from, files = 0;
  while (to < picked.groups.size() && (to == from || files + picked.groups[to].size() <= kSearchFiles))
    files += picked.groups[to++].size();
  return to;
}

// The files `names` come over into `root`, laid out as the store, their
// times kept; a name that could lead out of the copy is passed over.
Status<> copy_host_files(remote::RemoteShell& shell, const SearchStore& store, const std::vector<std::string>& names,
                         const stdfs::path& root, HostFileTimes* times = nullptr) {
  if (names.empty()) return ok_unit();
  TRY_ASSIGN(auto r, run(shell, transfer_script(store, names), kScanLimit, kTranscriptCeiling,
                         scan_timeout(store.label, kScanLimit)));
  constexpr std::string_view kFile = "===FILE===\n";
  std::size_t at = r.out.find(kFile);
  for (std::size_t i = 0; at != std::string::npos && i < names.size(); ++i) {
    const auto from = at + kFile.size();
    const auto next = r.out.find(kFile, from);
    auto body = std::string_view(r.out).substr(from, next == std::string::npos ? std::string::npos : next - from);
    at = next;
    // The file's last write, then its birth (0 where the host keeps none).
    std::optional<std::int64_t> mtime, born;
    if (text::starts_with(body, "===MTIME===")) {
      const auto end = body.find('\n');
      const auto fields = text::split(text::trim(body.substr(11, end == std::string_view::npos ? 0 : end - 11)), ' ');
      auto secs_of = [&](std::size_t k) -> std::optional<std::int64_t> {
        if (k >= fields.size() || fields[k].empty()) return std::nullopt;
        std::int64_t secs = 0;
        const auto [stop, fault] = std::from_chars(fields[k].data(), fields[k].data() + fields[k].size(), secs);
        // A time past year 9999 is no file's (and would overflow the clock's nanoseconds).
        if (fault == std::errc() && stop == fields[k].data() + fields[k].size() && secs >= 0 && secs <= kLatestFileTime)
          return secs;
        return std::nullopt;
      };
      mtime = secs_of(0);
      born = secs_of(1);
      body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    }
    auto parts = plain_relative_path(names[i]);
    if (!parts) continue;
    auto bytes = decode_b64(body);
    if (!bytes.ok()) continue;
    stdfs::path target = root;
    for (const auto& part : *parts) target /= part;
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    auto w = providers::write_new_private_file(target, *bytes);
    if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
    if (times)
      (*times)[target.lexically_normal().generic_string()] = {host_file_time(born.value_or(0)),
                                                              host_file_time(mtime.value_or(0))};
    if (mtime)
      stdfs::last_write_time(
          target, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(*mtime))), ec);
  }
  return ok_unit();
}

// The groups [from, to) with the files every transfer brings, in a private
// folder of their own that `read` reads and that is removed after.
Result<std::string> with_transfer(remote::RemoteShell& shell, const SearchStore& store, const PickedFiles& picked,
                                  std::size_t from, std::size_t to,
                                  const std::function<Result<std::string>(const stdfs::path&, const HostFileTimes&)>& read) {
  std::vector<std::string> names = picked.every_transfer;
  for (std::size_t g = from; g < to; ++g) names.insert(names.end(), picked.groups[g].begin(), picked.groups[g].end());
  TRY_ASSIGN(const stdfs::path root, new_private_copy_folder("search"));
  auto result = [&]() -> Result<std::string> {
    HostFileTimes times;
    TRY(copy_host_files(shell, store, names, root, &times));
    if (store.localize) {
      TRY(store.localize(root, picked.host_roots));
    }
    return read(root, times);
  }();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return result;
}

}  // namespace

// Every file the pick names comes over, a transfer of at most kSearchFiles
// files at a time, into one private folder laid out as the store (their
// times kept); `read` reads the copy, and the folder is removed after.
Result<std::string> with_host_copy(remote::RemoteShell& shell, const SearchStore& store, const std::string& query,
                                   const std::function<Result<std::string>(const stdfs::path&)>& read,
                                   HostFileTimes* times) {
  TRY_ASSIGN(const auto picked, pick_host_files(shell, store, query));
  TRY_ASSIGN(const stdfs::path root, new_private_copy_folder("search"));
  auto result = [&]() -> Result<std::string> {
    std::vector<std::string> names = picked.every_transfer;
    for (std::size_t from = 0; from < picked.groups.size() || !names.empty();) {
      const auto to = transfer_end(picked, from);
      for (std::size_t g = from; g < to; ++g)
        names.insert(names.end(), picked.groups[g].begin(), picked.groups[g].end());
      TRY(copy_host_files(shell, store, names, root, times));
      names.clear();
      from = to;
    }
    if (store.localize) {
      TRY(store.localize(root, picked.host_roots));
    }
    return read(root);
  }();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return result;
}

providers::FileTimes host_times_of(const HostFileTimes& times, const stdfs::path& file) {
  auto it = times.find(file.lexically_normal().generic_string());
  return it == times.end() ? providers::file_times(file) : it->second;
}

Status<> with_gemini_copy(remote::RemoteShell& shell, const std::string& pick, const std::string& label,
                          const GeminiCopyUse& use) {
  std::string host_home;
  const SearchStore store{"\"" + std::string(agents::kGemini.remote_home) + "\"", "", label, nullptr,
                          [pick](const std::string&) { return pick; },
                          [&](const stdfs::path&, const std::vector<std::string>& roots) -> Status<> {
                            if (!roots.empty()) host_home = roots.front();
                            return ok_unit();
                          }};
  Status<> used = ok_unit();
  // A chat naming no start is dated by its file's birth: the host's, not the copy's.
  HostFileTimes times;
  TRY(with_host_copy(
      shell, store, "",
      [&](const stdfs::path& copy) -> Result<std::string> {
        used = use(providers::GeminiProvider::in_home(
                       copy, [&](const stdfs::path& file) { return host_times_of(times, file); }),
                   copy, host_home);
        return std::string();
      },
      &times));
  return used;
}

namespace {

// A file of a copy as the host names it.
std::string host_file_path(const stdfs::path& copy, const std::string& host_home, const std::string& file) {
  std::error_code ec;
  const auto rel = stdfs::relative(stdfs::path(file), copy, ec);
  if (ec || rel.empty() || host_home.empty()) return stdfs::path(file).filename().string();
  return host_home + "/" + rel.generic_string();
}

}  // namespace

Result<std::vector<providers::CliSession>> gemini_sessions_on_host(remote::RemoteShell& shell, const std::string& pick,
                                                                   const std::string& label,
                                                                   const GeminiSessionsRead& list) {
  std::vector<providers::CliSession> out;
  TRY(with_gemini_copy(shell, pick, label,
                       [&](const providers::GeminiProvider& gemini, const stdfs::path& copy,
                           const std::string& host_home) -> Status<> {
                         TRY_ASSIGN(out, list(gemini));
                         for (auto& s : out) s.file_path = host_file_path(copy, host_home, s.file_path);
                         return ok_unit();
                       }));
  return out;
}

// The files that may hold the query come over a transfer at a time, each
// transfer searched as it comes, until the hits asked for are found or no
// file is left: a query standing in more files than one transfer brings
// loses no hit (a file the prefilter keeps may hold none). Files that
// belong together (a session's summary and log) come in the same transfer,
// and those every search needs (the projects file, an index) in each.
Result<std::string> search_on_host(remote::RemoteShell& shell, const SearchStore& store, const std::string& query,
                                   std::size_t max_results) {
  TRY_ASSIGN(const auto picked, pick_host_files(shell, store, query));
  std::string reply;
  std::size_t found = 0;
  for (std::size_t from = 0;;) {
    const auto to = transfer_end(picked, from);
    TRY_ASSIGN(auto page, with_transfer(shell, store, picked, from, to,
                                        [&](const stdfs::path& root, const HostFileTimes& times) {
                 return store.search(root, query, max_results - found, times);
               }));
    const auto hits = Json::parse(page, nullptr, false);
    const bool counted = hits.is_array();
    if (reply.empty() || reply == "[]") {
      reply = std::move(page);
    } else if (page.size() > 2) {
      reply.pop_back();
      reply += ',';
      reply.append(page, 1);
    }
    from = to;
    if (!counted || from >= picked.groups.size()) break;
    found += hits.size();
    if (found >= max_results) break;
  }
  return reply;
}

namespace {

// An Antigravity conversation is sent, transcript and database (its
// workspace and title), when its transcript may hold the query.
std::string antigravity_pick(const std::string& query) {
  return "for d in ./brain/*/; do t=\"${d}.system_generated/logs/transcript.jsonl\"; [ -f \"$t\" ] || continue; "
         "id=$(basename \"$d\"); if LC_ALL=C grep -q " + search_prefilter(query) + " \"$t\"; then printf '%s\\0' \"$t\"; "
         "[ -f \"./conversations/$id.db\" ] && printf '+%s\\0' \"./conversations/$id.db\"; fi; done";
}

// Gemini CLI's projects.json (the project of each folder of the newer
// layout), then the chat files of tmp/ that may hold the query.
std::string gemini_search_pick(const std::string& query) {
  return gemini_projects_pick() + "; find ./tmp " + gemini_chat_tests() + " -exec env LC_ALL=C grep -l --null " +
         search_prefilter(query) + " {} +";
}

// Kimi Code streams a reply as Grok does. A session is sent, wire log and
// state (its times), when its log may hold the query; the index and the
// workspaces file always, for the sessions' working folders.
std::string kimi_pick(const std::string& query) {
  return "for f in ./session_index.jsonl ./workspaces.json; do [ -f \"$f\" ] && printf '=%s\\0' \"$f\"; done; "
         "for d in ./sessions/*/*/; do w=\"${d}agents/main/wire.jsonl\"; [ -f \"$w\" ] || continue; "
         "if LC_ALL=C grep -q " + streamed_log_grep(text::fold_case(text::trim(query))) + " \"$w\"; then printf '%s\\0' \"$w\"; "
         "[ -f \"${d}state.json\" ] && printf '+%s\\0' \"${d}state.json\"; fi; done";
}

// Where each agent's sessions are searched on a host: its store's folder,
// the session files in it, and the local search of a folder laid out alike.
using StoreSearch = decltype(SearchStore::search);

// An agent's search of a folder, answered as the reply's JSON text.
// (A function taking the search's four arguments; the agents' searches may
// take more with defaults, so they come wrapped by AGENT_SEARCH.)
template <class Search>
StoreSearch replying(Search search) {
  return [search](const stdfs::path& root, const std::string& q, std::size_t max,
                  const HostFileTimes&) -> Result<std::string> {
    TRY_ASSIGN(auto hits, search(root, q, max, providers::HitForm::Json));
    return providers::search_reply(hits);
  };
}
#define AGENT_SEARCH(fn) \
  [](const stdfs::path& root, const std::string& q, std::size_t max, providers::HitForm form) { \
    return fn(root, q, max, form);                                                           \
  }

}  // namespace

namespace {

// Each agent whose files are searched on a host, with how its store is laid
// out there; OpenCode's database is brought over whole instead, and Claude
// Code's transcripts are searched in the host's kept copies of them.
struct AgentSearch {
  const agents::Agent* agent;
  SearchStore (*store)();
};
const std::string kJsonlInFolders = "-mindepth 2 -maxdepth 2 -type f -name '*.jsonl'";
const AgentSearch kAgentSearches[] = {
    {&agents::kCodex,
     [] {
       return SearchStore{"\"" + std::string(agents::kCodex.remote_home) + "/sessions\"", "-type f -name '*.jsonl'",
                          "搜索 Codex 会话", replying(AGENT_SEARCH(providers::search_codex_rollouts))};
     }},
    {&agents::kGemini,
     [] {
       // Gemini CLI's home comes over as laid out, projects.json with the
       // chats, so a hit names the project the local search names; the
       // provider of the copy dates a chat naming no start by the host's
       // file times, as the host's listing does.
       return SearchStore{"\"" + std::string(agents::kGemini.remote_home) + "\"", "", "搜索 Gemini 会话",
                          [](const stdfs::path& home, const std::string& q, std::size_t max,
                             const HostFileTimes& times) {
                            return providers::GeminiProvider::in_home(
                                       home, [&](const stdfs::path& file) { return host_times_of(times, file); })
                                .search_sessions_json(q, max);
                          },
                          gemini_search_pick};
     }},
    {&agents::kGrok,
     [] {
       return SearchStore{"\"" + agents::remote_path(agents::kGrok, "sessions") + "\"", "", "搜索 Grok 会话",
                          replying(providers::search_grok_sessions), grok_pick};
     }},
    {&agents::kAntigravity,
     [] {
       return SearchStore{"\"" + std::string(agents::kAntigravity.remote_home) + "\"", "", "搜索 Antigravity 会话",
                          replying(providers::search_antigravity_conversations), antigravity_pick};
     }},
    {&agents::kPi,
     [] {
       return SearchStore{"\"" + std::string(agents::kPi.remote_home) + "/sessions\"", kJsonlInFolders, "搜索 Pi 会话",
                          replying([](const auto&... a) { return providers::PiProvider().search_hits_in(a...); })};
     }},
    {&agents::kCodeBuddy,
     [] {
       return SearchStore{"\"" + std::string(agents::kCodeBuddy.remote_home) + "/projects\"", kJsonlInFolders,
                          "搜索 CodeBuddy 会话",
                          replying([](const auto&... a) { return providers::CodeBuddyProvider().search_hits_in(a...); })};
     }},
    {&agents::kKimiCode,
     [] {
       return SearchStore{"\"" + std::string(agents::kKimiCode.remote_home) + "\"", "", "搜索 Kimi 会话",
                          replying(providers::search_kimi_home), kimi_pick, map_kimi_index_into_copy};
     }},
};

}  // namespace

std::optional<SearchStore> agent_search_store(const std::string& agent) {
  for (const auto& s : kAgentSearches)
    if (s.agent->id == agent) return s.store();
  return std::nullopt;
}

namespace {

// OpenCode keeps every session in one database and has no search command:
// the database comes over whole with its write-ahead log, in one bounded
// command refusing a database past the ceiling before any byte is sent, and
// its own search reads the copy.
constexpr std::uint64_t kOpenCodeDbCeiling = 128u << 20;

std::string opencode_db_script() {
  const auto ceiling = std::to_string(kOpenCodeDbCeiling);
  return "f=\"" + std::string(agents::kOpenCodeData.remote_home) + "/opencode/opencode.db\"; [ -f \"$f\" ] || exit 0; "
         "n=$(stat -L -c %s \"$f\") || exit 46; w=0; if [ -f \"$f-wal\" ]; then w=$(stat -L -c %s \"$f-wal\") || exit 46; fi; "
         "echo \"===SIZE===$((n + w))\"; [ $((n + w)) -le " + ceiling + " ] || exit 45; "
         "echo '===DB==='; base64 < \"$f\" || exit 46; "
         "if [ -f \"$f-wal\" ]; then echo '===WAL==='; base64 < \"$f-wal\" || exit 46; fi";
}

}  // namespace

Result<std::string> search_opencode_on_host(remote::RemoteShell& shell, const std::string& query,
                                            std::size_t max_results) {
  TRY_ASSIGN(auto r, run(shell, opencode_db_script(), kReadLimit, kTranscriptCeiling,
                         scan_timeout("读取 OpenCode 数据库", kReadLimit)));
  if (r.status == 45) {
    const auto size = marked_lines(r.out, "===SIZE===");
    return err("远程主机上的 OpenCode 数据库过大（" + (size.empty() ? std::string("?") : size.front()) +
               " 字节，上限 " + std::to_string(kOpenCodeDbCeiling) + " 字节），无法在主机上搜索");
  }
  if (r.status == -1) return err("远程读取 OpenCode 数据库未收到退出码：SSH 连接在传输过程中断开，内容不完整");
  if (r.status != 0)
    return err("远程读取 OpenCode 数据库失败 (exit=" + std::to_string(r.status) + ")：" +
               std::string(text::trim(r.err)));
  const auto db_at = r.out.find("===DB===\n");
  if (db_at == std::string::npos) return providers::search_reply({});
  const auto wal_at = r.out.find("===WAL===\n", db_at);
  auto db = decode_b64(std::string_view(r.out).substr(db_at + 9, wal_at == std::string::npos ? std::string::npos
                                                                                            : wal_at - db_at - 9));
  if (!db.ok()) return err("远程读取 OpenCode 数据库失败: " + db.error().text());
  std::optional<std::string> wal;
  if (wal_at != std::string::npos) {
    auto bytes = decode_b64(std::string_view(r.out).substr(wal_at + 10));
    if (!bytes.ok()) return err("远程读取 OpenCode 数据库失败: " + bytes.error().text());
    wal = std::move(*bytes);
  }
  TRY_ASSIGN(const stdfs::path root, new_private_copy_folder("opencode"));
  auto result = [&]() -> Result<std::string> {
    const auto file = root / "opencode.db";
    auto w = providers::write_new_private_file(file, *db);
    if (w.ok() && wal) w = providers::write_new_private_file(root / "opencode.db-wal", *wal);
    if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
    TRY_ASSIGN(auto hits, providers::search_opencode_db_copy(file, query, max_results, providers::HitForm::Json));
    return providers::search_reply(hits);
  }();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return result;
}

// The local reader would open whatever folder a line names, so a line the
// copy cannot hold is dropped rather than followed.
Status<> map_kimi_index_into_copy(const stdfs::path& copy, const std::vector<std::string>& host_roots) {
  const auto index = copy / "session_index.jsonl";
  std::error_code ec;
  if (!stdfs::is_regular_file(index, ec)) return ok_unit();
  auto text = fs::read_file(index);
  if (!text.ok()) return err("写入临时文件失败: " + text.error().message());
  std::string kept;
  for (auto line : text::split(*text, '\n')) {
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto dir = j.find("sessionDir");
    if (dir == j.end() || !dir->is_string()) continue;
    std::string host_dir = dir->get<std::string>();
    while (host_dir.size() > 1 && host_dir.back() == '/') host_dir.pop_back();
    std::optional<stdfs::path> local;
    for (const auto& root : host_roots) {
      if (root.empty() || root.front() != '/' || !text::starts_with(host_dir, root + "/")) continue;
      if (auto parts = plain_relative_path("./" + host_dir.substr(root.size() + 1))) {
        local = copy;
        for (const auto& part : *parts) *local /= part;
        break;
      }
    }
    if (!local) continue;
    *dir = local->string();
    kept += j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  stdfs::remove(index, ec);
  auto w = providers::write_new_private_file(index, kept);
  if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
  return ok_unit();
}

}  // namespace brinvel::sessions
