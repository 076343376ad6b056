/*
 * Builds the PATH under which command line tools are looked up and run, and runs short probes
 * whose output yields a version. The entries a login shell reports come first, then the process's
 * own, then known tool directories that exist, then npm's global bin directories; the first
 * mention of a directory wins, so the order of these steps is the lookup priority. The result is
 * held in memory for the process, while the slow shell and npm answers also go to a cache file,
 * each under a key of its inputs. Invalidation drops both, and the next build asks again.
 */
#include "providers/enhanced_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "platform/logs.h"
#include "platform/paths.h"
#include "base/json.h"
#include "base/process.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// Guards g_cache, and is held only to read, store or reset it. The probes run unlocked, so threads
// that miss the cache together each build a PATH, and the last one stored stays.
std::mutex g_cache_mu;
std::optional<std::string> g_cache;

struct ShellMode {
  // Options placed before "-c env"; an empty list runs the shell bare.
  std::vector<std::string> args;
  const char* label;
};

// Relative to the home directory, in the order they join the PATH. The array size must equal the
// number of entries: a larger one would leave null pointers at the end, which cannot be appended
// to a string.
const std::array<const char*, 21> kHomeCandidates = {
    ".opencode/bin", ".grok/bin", ".antigravity/bin", ".claude/local", ".claude/local/bin", ".local/bin", "bin",
    ".npm-global/bin", ".npm-packages/bin", ".node_modules/bin", ".yarn/bin", ".config/yarn/global/node_modules/.bin",
    ".local/share/pnpm", ".bun/bin", ".deno/bin", ".cargo/bin", ".volta/bin", ".asdf/shims",
    ".local/share/mise/shims", ".rd/bin", ".linuxbrew/bin"};

const std::array<const char*, 10> kAbsoluteCandidates = {
    "/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/sbin", "/usr/local/bin", "/usr/local/sbin",
    "/usr/bin", "/bin", "/usr/sbin", "/sbin", "/snap/bin", "/opt/bin"};

// Makes spellings of one directory compare equal: " /usr/bin/" and "/usr/bin" both give
// "/usr/bin". The root "/" gives an empty key, which append_unique_path_entry refuses.
std::string dedup_key(std::string_view entry) {
  auto t = text::trim(entry);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool is_dir_following_links(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The PATH value of an `env` listing: the rest of the first "PATH=" line.
std::optional<std::string> path_from_env_output(const std::string& out) {
  // Start files may print text of their own before env does, so the listing is searched line by
  // line.
  for (auto line : text::split(out, '\n')) {
    if (!text::starts_with(line, "PATH=")) continue;
    std::string_view v = line.substr(5);
    while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    // An empty PATH counts as no answer, which lets the caller go on to the next shell mode.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// Reads the prefix without running npm. The line prefix = "~/.npm-global" loses its quotes, gets
// the home directory for "~" and ends as <home>/.npm-global/bin. The first line with a non-empty
// value wins; an unreadable file gives none.
std::optional<std::string> npmrc_prefix(const std::string& home) {
  auto content = fs::read_file(stdfs::path(home) / ".npmrc");
  if (!content.ok()) return std::nullopt;
  for (auto raw : text::split(*content, '\n')) {
    auto line = text::trim(raw);
    std::string_view value;
    if (text::starts_with(line, "prefix=")) value = line.substr(7);
    else if (text::starts_with(line, "prefix =")) value = line.substr(8);
    else continue;
    value = text::trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    std::string v(value);
    if (!v.empty() && v[0] == '~') v = home + v.substr(1);
    if (v.empty()) continue;
    return v + "/bin";
  }
  return std::nullopt;
}

// The login shell (which reads the user's start files) and npm (a Node.js
// program) are slow to ask, and every one-off process (a command-line call,
// a git row from a script) would ask them again. Their answers are kept on
// disk, each keyed by what it depends on: a changed start file, shell, PATH or
// npm configuration asks again.
struct SlowAnswers {
  // Empty when no usable answer is kept. A computed key starts with "shell=", so an empty one
  // cannot match it.
  std::string shell_key;
  std::string shell_path;
  std::string label;
  std::string npm_key;
  // Empty beside a matching npm_key is an answer too: npm named no prefix, and is not asked again
  // until the key changes.
  std::optional<std::string> npm_bin;
};

// Without a cache directory, reading and writing are both skipped and each process runs the probes
// itself.
std::optional<stdfs::path> slow_answers_file() {
  auto dir = platform::app_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / "login-shell-path.json";
}

// Path, modification time and size of each file, or "-" for a missing one.
std::string files_signature(const std::vector<std::string>& paths) {
  // A missing file has its own mark, so creating or deleting a start file changes the key just as
  // editing one does. For a directory the modification time moves when entries are added, removed
  // or renamed.
  std::string out;
  for (const auto& p : paths) {
    struct stat st {};
    out += p;
    if (::stat(p.c_str(), &st) == 0)
      out += ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
             std::to_string(st.st_size);
    else
      out += ":-";
    out += '\n';
  }
  return out;
}

std::string login_shell_key(const std::string& shell, const std::string& process_path,
                            const std::optional<std::string>& home) {
  std::vector<std::string> files = {shell,          "/etc/profile",     "/etc/profile.d",   "/etc/bash.bashrc",
                                    "/etc/environment", "/etc/zsh/zshenv", "/etc/zsh/zprofile", "/etc/zsh/zshrc",
                                    "/etc/zsh/zlogin"};
  if (home) {
    // zsh looks for its personal start files in ZDOTDIR when that is set, so those are watched
    // there, while the bash and fish ones stay under the home directory.
    const std::string zdot = env::get_nonblank("ZDOTDIR").value_or(*home);
    for (const char* f : {"/.profile", "/.bash_profile", "/.bash_login", "/.bashrc", "/.config/fish/config.fish"})
      files.push_back(*home + f);
    for (const char* f : {"/.zshenv", "/.zprofile", "/.zshrc", "/.zlogin"}) files.push_back(zdot + f);
  }
  return "shell=" + shell + "\nPATH=" + process_path + "\nHOME=" + home.value_or("") + "\n" + files_signature(files);
}

// search_path is the PATH the npm probe would run with. A newly found Node.js directory can bring
// in another npm with another prefix, so it has to change the key.
std::string npm_prefix_key(const std::string& search_path, const std::optional<std::string>& home) {
  std::vector<std::string> files;
  if (home) files.push_back(*home + "/.npmrc");
  std::string key = "PATH=" + search_path + "\n";
  for (const char* v : {"NPM_CONFIG_PREFIX", "npm_config_prefix", "NPM_CONFIG_USERCONFIG", "npm_config_userconfig"})
    key += std::string(v) + "=" + env::get(v).value_or("") + "\n";
  return key + files_signature(files);
}

SlowAnswers read_slow_answers() {
  SlowAnswers a;
  auto file = slow_answers_file();
  if (!file) return a;
  auto text = fs::read_file(*file);
  if (!text.ok()) return a;
  // With exceptions switched off, bad JSON gives a discarded value that is no object. Broken,
  // missing and unreadable files thus all end as empty keys, and the probes run.
  auto doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return a;
  auto str = [&](const char* k) { return doc.contains(k) && doc[k].is_string() ? doc[k].get<std::string>() : std::string(); };
  a.shell_key = str("shellKey");
  a.shell_path = str("shellPath");
  a.label = str("label");
  a.npm_key = str("npmKey");
  if (doc.contains("npmBin") && doc["npmBin"].is_string()) a.npm_bin = doc["npmBin"].get<std::string>();
  // A half-kept answer (no label) is asked again.
  if (a.label.empty()) a.shell_key.clear();
  return a;
}

void write_slow_answers(const SlowAnswers& a) {
  auto file = slow_answers_file();
  if (!file) return;
  // npmBin is written as null when npm gave nothing, which read_slow_answers turns back into an
  // empty optional beside its valid key.
  Json doc = {{"shellKey", a.shell_key}, {"shellPath", a.shell_path}, {"label", a.label}, {"npmKey", a.npm_key},
              {"npmBin", a.npm_bin ? Json(*a.npm_bin) : Json(nullptr)}};
  // Only a cache: a failed write costs the next process the probes again.
  if (auto r = fs::write_json_file_atomic(*file, doc); !r.ok())
    log::warn("brinvel_lib::providers", "[PATH] 保存登录 shell PATH 缓存失败: " + r.error().text());
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// An empty home or one that is not valid UTF-8 counts as none, and the steps that build on it are
// then left out.
std::optional<std::string> user_home_dir() {
  auto h = env::home_dir();
  if (!h || h->empty()) return std::nullopt;
  auto s = h->string();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

size_t count_path_entries(std::string_view path) {
  size_t n = 0;
  for (auto piece : text::split(path, ':'))
    if (!piece.empty()) ++n;
  return n;
}

// Appends the entry trimmed but otherwise as written; the key serves only for comparing. After
// "/opt/bin/", a later "/opt/bin" is dropped. The set must be the one that has grown with this
// path, or duplicates get through.
void append_unique_path_entry(std::string_view entry, std::string& path, std::set<std::string>& seen) {
  auto trimmed = text::trim(entry);
  if (trimmed.empty()) return;
  auto key = dedup_key(trimmed);
  if (key.empty()) return;
  if (!seen.insert(key).second) return;
  if (!path.empty()) path += ':';
  path += trimmed;
}

// Walks the list one entry per call, with pos as the cursor: start it at 0 and leave it alone
// between calls. For "/a::/b" the first call gives "/a", the second skips the empty piece and
// gives "/b" with pos at 7, past the end, so the third gives nothing.
std::optional<PathEntry> path_entry_with_exists(std::string_view list, size_t& pos) {
  while (pos <= list.size()) {
    size_t end = list.find(':', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string piece(list.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    return PathEntry{piece, path_exists(piece)};
  }
  return std::nullopt;
}

// Orders version directories by number, not by text: of v9.11.2, v18.3.0 and v20.1.0 it returns
// v20.1.0 and v18.3.0, where a text sort would put v9 first. At most two are returned, with their
// names as found on disk. An unreadable directory gives an empty list.
std::vector<std::string> newest_version_bin_dirs(const std::string& dir, const std::string& suffix) {
  struct Item {
    std::string name;
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> ver;
  };
  std::vector<Item> items;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A symbolic link to a directory does not count: only the entry's own type.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    std::string_view n = name;
    while (!n.empty() && n.front() == 'v') n.remove_prefix(1);
    auto pieces = text::split(n, '.');
    std::uint32_t part[3] = {0, 0, 0};
    for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
      std::uint64_t value = 0;
      size_t k = 0;
      bool overflow = false;
      // Only the leading digits of a piece count, so "0-rc" is 0. A piece without digits, or
      // beyond 32 bits, is 0 as well.
      while (k < pieces[i].size() && pieces[i][k] >= '0' && pieces[i][k] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(pieces[i][k] - '0');
        // The flag stays set, so a longer run of digits that wraps the 64-bit value cannot pass
        // for a small number.
        if (value > 0xFFFFFFFFull) overflow = true;
        ++k;
      }
      part[i] = (k == 0 || overflow) ? 0 : static_cast<std::uint32_t>(value);
    }
    items.push_back({name, {part[0], part[1], part[2]}});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.ver > b.ver; });
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size() && i < 2; ++i)
    out.push_back(suffix.empty() ? dir + "/" + items[i].name : dir + "/" + items[i].name + "/" + suffix);
  return out;
}

std::string build_enhanced_path() {
  {
    std::lock_guard lk(g_cache_mu);
    if (g_cache) return *g_cache;
  }
  std::string process_path = process::effective_env("PATH").value_or("");

  std::string shell = "/bin/sh";
  // A SHELL that is unset, empty or names a missing file leaves /bin/sh in place.
  if (auto s = env::get("SHELL"); s && !s->empty() && path_exists(*s)) shell = *s;

  auto home = user_home_dir();
  SlowAnswers kept = read_slow_answers();
  bool kept_changed = false;

  const std::string shell_key = login_shell_key(shell, process_path, home);
  std::string shell_path;
  // Stays when no mode answers. Being non-empty, it makes the failure a kept answer: the shell is
  // not asked again until its key changes or the cache is invalidated.
  std::string label = "失败";
  if (kept.shell_key == shell_key) {
    shell_path = kept.shell_path;
    label = kept.label;
  } else {
    // From the fullest start to the barest, because users set PATH in login files, interactive
    // files or both. The first mode that reports a PATH ends the loop.
    const std::array<ShellMode, 4> modes = {ShellMode{{"-l", "-i"}, "-l -i"}, ShellMode{{"-l"}, "-l"},
                                            ShellMode{{"-i"}, "-i"}, ShellMode{{}, "裸"}};
    for (const auto& mode : modes) {
      process::Command cmd(shell, mode.args);
      cmd.args.push_back("-c");
      cmd.args.push_back("env");
      // These settings keep prompt themes and zsh's completion check from drawing or asking
      // something while an interactive shell starts.
      cmd.env["TERM"] = "dumb";
      cmd.env["POWERLEVEL9K_INSTANT_PROMPT"] = "off";
      cmd.env["ZSH_DISABLE_COMPFIX"] = "true";
      auto out = process::spawn_capture_output(cmd);
      if (!out) continue;
      if (auto p = path_from_env_output(*out)) {
        shell_path = *p;
        label = mode.label;
        break;
      }
    }
    kept.shell_key = shell_key;
    kept.shell_path = shell_path;
    kept.label = label;
    kept_changed = true;
  }

  std::string result;
  std::set<std::string> seen;
  // The shell's entries go in first so that the user's own order decides which copy of a tool is
  // found. An empty shell_path adds nothing.
  for (auto piece : text::split(shell_path, ':')) append_unique_path_entry(piece, result, seen);
  for (auto piece : text::split(process_path, ':')) append_unique_path_entry(piece, result, seen);

  std::vector<std::string> candidates;
  if (home)
    for (const char* rel : kHomeCandidates) candidates.push_back(*home + "/" + rel);
  for (const char* abs : kAbsoluteCandidates) candidates.push_back(abs);
  // PNPM_HOME is itself the directory of the executables, while the next two variables name a root
  // with "bin" below it.
  if (auto v = env::get("PNPM_HOME"); v && !v->empty()) candidates.push_back(*v);
  if (auto v = env::get("VOLTA_HOME"); v && !v->empty()) candidates.push_back(*v + "/bin");
  if (auto v = env::get("BUN_INSTALL"); v && !v->empty()) candidates.push_back(*v + "/bin");
  if (home) {
    std::string nvm = env::present("NVM_DIR") ? env::get("NVM_DIR").value_or("") : *home + "/.nvm";
    const std::array<std::pair<std::string, std::string>, 4> bases = {
        std::pair{nvm + "/versions/node", std::string("bin")},
        std::pair{*home + "/.local/share/fnm/node-versions", std::string("installation/bin")},
        std::pair{*home + "/.asdf/installs/nodejs", std::string("bin")},
        std::pair{*home + "/.volta/tools/image/node", std::string("bin")}};
    for (const auto& [base, suffix] : bases)
      for (auto& d : newest_version_bin_dirs(base, suffix)) candidates.push_back(std::move(d));
    candidates.push_back(*home + "/.local/share/fnm/aliases/default/bin");
  }

  std::vector<std::string> added;
  // Guessed directories join only if they exist, unlike the shell's and the process's entries,
  // which are taken unchecked. Looking in seen first saves a stat for directories already present.
  auto consider = [&](const std::string& candidate) {
    auto key = dedup_key(candidate);
    if (seen.count(key)) return;
    if (!is_dir_following_links(candidate)) return;
    append_unique_path_entry(candidate, result, seen);
    added.push_back(candidate);
  };
  for (const auto& c : candidates) consider(c);

  std::optional<std::string> npm_candidate;
  // Must come after the candidates above: npm needs node, which may sit in one of the version
  // directories just added to result.
  const std::string npm_key = npm_prefix_key(result, home);
  if (kept.npm_key == npm_key) {
    npm_candidate = kept.npm_bin;
  } else {
    process::Command npm("npm", {"prefix", "-g"});
    npm.env["PATH"] = result;
    if (auto out = process::spawn_capture_output(npm)) {
      // Only the first line is the prefix, so "/usr/local" followed by further lines still gives
      // "/usr/local/bin".
      if (auto nl = out->find('\n'); nl != std::string::npos) out->resize(nl);
      auto line = text::trim(*out);
      if (!line.empty()) npm_candidate = std::string(line) + "/bin";
    }
    kept.npm_key = npm_key;
    kept.npm_bin = npm_candidate;
    kept_changed = true;
  }
  // One write serves both answers, and none happens when both keys matched.
  if (kept_changed) write_slow_answers(kept);
  std::optional<std::string> rc_candidate = home ? npmrc_prefix(*home) : std::nullopt;
  if (npm_candidate) consider(*npm_candidate);
  if (rc_candidate) consider(*rc_candidate);

  platform::append_startup_log("[PATH] Linux 增强：shell 模式=" + std::string(label) + " | 进程 " +
                          std::to_string(count_path_entries(process_path)) + " 条 → 增强后 " +
                          std::to_string(count_path_entries(result)) + " 条 | 新增: " +
                          (added.empty() ? std::string("(无)") : join(added, ", ")));
  platform::append_startup_log("[PATH] 进程原始 = " + process_path);
  platform::append_startup_log("[PATH] 增强之后 = " + result);

  std::lock_guard lk(g_cache_mu);
  g_cache = result;
  return result;
}

process::Command& apply_enhanced_path(process::Command& cmd) {
  // Replaces a PATH already set on the command; entries wanted besides must be added after this
  // call.
  cmd.env["PATH"] = build_enhanced_path();
  return cmd;
}

void invalidate_enhanced_path_cache() {
  bool had = false;
  {
    std::lock_guard lk(g_cache_mu);
    had = g_cache.has_value();
    g_cache.reset();
  }
  // An install may have moved npm's prefix or added to the start files'
  // effect without touching them: the kept answers go too.
  if (auto file = slow_answers_file()) {
    // The error code keeps a file that is already gone from throwing.
    std::error_code ec;
    stdfs::remove(*file, ec);
  }
  if (had) platform::append_startup_log("[PATH] 增强 PATH 缓存已失效，下次调用将重新探测");
}

namespace {

// Runs a probe, killing it at the limit; the exit status decides.
DetectOutcome run_probe(const process::Command& cmd, std::uint64_t seconds, bool trim, const char* timeout_text) {
  process::RunOptions opt;
  opt.timeout = std::chrono::seconds(seconds);
  opt.grace = std::chrono::milliseconds(0);
  auto r = process::run(cmd, opt);
  if (!r.ok()) {
    // Only a timeout sets the second field, so callers can tell a tool that hangs from one that is
    // absent or fails.
    if (r.error().kind != process::RunFailure::TimedOut) return {};
    log::warn("brinvel_lib::providers", std::string(timeout_text) + " (" + std::to_string(seconds) + "s)，强制终止子进程");
    return {std::nullopt, true};
  }
  if (!r->status.success()) return {};
  std::string out = text::is_valid_utf8(r->out) ? std::move(r->out) : std::string();
  if (!trim) return {std::move(out)};
  auto t = text::trim(out);
  // The command succeeded, so the tool is there even though it printed nothing readable; output
  // that is not UTF-8 ends here too.
  if (t.empty()) return {std::string("unknown")};
  return {std::string(t)};
}

}  // namespace

DetectOutcome run_detect_command(const process::Command& cmd, std::uint64_t seconds) {
  return run_probe(cmd, seconds, true, "CLI 检测超时");
}

std::optional<std::string> run_detect_command_with_timeout(const process::Command& cmd, std::uint64_t seconds) {
  return run_detect_command(cmd, seconds).out;
}

// Returns the output untrimmed, so a successful command that prints nothing gives an empty string,
// not an empty optional.
std::optional<std::string> run_cli_command_with_timeout(const process::Command& cmd, std::uint64_t seconds) {
  return run_probe(cmd, seconds, false, "CLI 执行超时").out;
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
  for (auto line : text::split(text, '\n')) {
    auto t = text::trim(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Takes the first word that starts with a digit and holds a dot, then cuts its tail back to a
// digit or dot: "tool 1.2.3-beta" gives "1.2.3". With no such word, as in "v1.2.3", the whole text
// comes back.
std::string extract_version_token(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (b == i) break;
    std::string_view tok = text.substr(b, i - b);
    if (tok[0] >= '0' && tok[0] <= '9' && tok.find('.') != std::string_view::npos) {
      while (!tok.empty() && !((tok.back() >= '0' && tok.back() <= '9') || tok.back() == '.')) tok.remove_suffix(1);
      return std::string(tok);
    }
  }
  return std::string(text);
}

std::optional<std::string> parse_cli_version(std::string_view text) {
  auto token = extract_version_token(text);
  if (token.size() > 30) return std::nullopt;
  // A token that differs from the text was really picked out. If they are equal, a dot decides:
  // "1.2.3" and "v1.2.3" pass, while "unknown" gives nothing.
  if (token != text) return token;
  if (text.find('.') != std::string_view::npos) return std::string(text);
  return std::nullopt;
}

}  // namespace brinvel::providers
