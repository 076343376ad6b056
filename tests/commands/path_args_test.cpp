// Every row whose arguments declare a path type, found from the command
// table's declared types (never a hand list), called through brinvel-invoke
// --script in a fresh home with the texts a careless caller sends: a NUL
// that would cut the name, a relative path, a FIFO and a folder where a file
// is read or written, a file or FIFO where a folder is used, a FIFO where a
// file or a folder is read, and a git path that leaves the repository. Each gets a refusal naming the argument, and
// nothing on disk changes: the trash stays empty, the fixture folder, the
// working folder and the repository's work tree stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/file_read.h"
#include "base/json.h"
#include "base/path_arg.h"
#include "remote/saved_hosts.h"
#include "base/process.h"
#include "base/testing.h"
#include "commands/modules.h"

namespace brinvel {
namespace {

using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

const std::string kInvokePath = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

// Every entry below `root` with its size and, for files, its content.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).string();
    if (rel.starts_with(".git/") && rel != ".git/index") continue;  // git's own bookkeeping
    if (it->is_fifo(ec)) out[rel] = "fifo";
    else if (it->is_directory(ec)) out[rel] = "dir";
    else if (it->is_regular_file(ec)) out[rel] = testing::read_text(it->path());
  }
  return out;
}

struct Case {
  std::string name;
  std::string value;
  std::string expected;  // a phrase of the refusal
};

// A value of a declared type word good enough to decode, so that the call
// reaches the path argument; records are filled from their declared fields.
Json sample_of(const std::string& word, const Json& records, const stdfs::path& folder, const std::string& host,
               int depth = 0) {
  if (word.ends_with(" or null")) return nullptr;
  if (word == "string") return "x";
  // A host id decodes only when a saved host has it.
  if (word == remote::kHostIdWord) return host;
  if (word == "boolean") return false;
  if (word.ends_with("-bit integer") || word.starts_with("number (")) return 1;
  if (word.starts_with("array of")) return Json::array();
  if (word.starts_with("map of")) return Json::object();
  // A folder for a folder or any path, a file not there yet for a file.
  if (word.find(kFilePathWord) != std::string::npos) return (folder / "not-there.txt").string();
  if (word.find("path") != std::string::npos) return folder.string();
  if (word.starts_with("record `") && depth < 4) {
    const auto name = word.substr(8, word.size() - 9);
    Json r = Json::object();
    if (records.contains(name))
      for (const auto& f : records[name])
        if (f["required"].get<bool>())
          r[f["name"].get<std::string>()] = sample_of(f["type"].get<std::string>(), records, folder, host, depth + 1);
    return r;
  }
  return Json::object();
}

TEST(PathArguments, EveryDeclaredPathRefusesNulRelativeAndTheWrongKindOfFile) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto work = dir.path() / "work";
  const auto cwd = dir.path() / "cwd";
  const auto repo = dir.path() / "repo";
  for (const auto& d : {home, work, cwd, repo, work / "folder"}) stdfs::create_directories(d);
  testing::write_text(work / "secret.txt", "secret");
  testing::write_text(work / "picture.png", "not a picture");
  testing::write_text(cwd / "victim", "kept");
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  auto git = [&](std::vector<std::string> args) {
    process::Command c("git", std::move(args));
    c.cwd = repo;
    c.env["HOME"] = home.string();
    auto r = process::run_child_with_timeout(c, 120);
    ASSERT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error().text());
  };
  // A saved host, for the rows that take one before their paths.
  std::string host;
  {
    process::Command c(kInvokePath, {"create_remote_host", R"({"input":{"alias":"h","hostname":"127.0.0.1","port":22,)"
                                                           R"("username":"u","authMethod":"password"}})"});
    c.env["HOME"] = home.string();
    c.env["XDG_DATA_HOME"] = std::nullopt;
    c.env["BRINVEL_LOG_DIR"] = (dir.path() / "logs").string();
    auto r = process::run_child_with_timeout(c, 120);
    ASSERT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error().text());
    host = Json::parse(r->out).get<std::string>();
  }
  git({"init", "-q"});
  testing::write_text(repo / "f.txt", "committed\n");
  git({"add", "f.txt"});
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
  testing::write_text(repo / "f.txt", "uncommitted change\n");

  const std::string nul = std::string("\0", 1);
  const auto file_cases = std::vector<Case>{
      {"a NUL", (work / "secret.txt").string() + nul + ".bak", "NUL"},
      {"a relative path", "victim", "绝对路径"},
      {"a FIFO", (work / "pipe").string(), "命名管道"},
      {"a folder", (work / "folder").string(), "文件夹"},
  };
  const auto folder_cases = std::vector<Case>{
      {"a NUL", work.string() + nul + "/nothing", "NUL"},
      {"a relative path", "..", "绝对路径"},
      {"a FIFO", (work / "pipe").string(), "命名管道"},
      {"a file", (work / "secret.txt").string(), "普通文件"},
  };
  const auto file_or_folder_cases = std::vector<Case>{
      {"a NUL", (work / "secret.txt").string() + nul + ".bak", "NUL"},
      {"a relative path", "victim", "绝对路径"},
      {"a FIFO", (work / "pipe").string(), "命名管道"},
  };
  const auto any_cases = std::vector<Case>{
      {"a NUL", (work / "secret.txt").string() + nul + ".bak", "NUL"},
      {"a relative path", "../..", "绝对路径"},
  };
  const auto repo_cases = std::vector<Case>{
      {"a NUL", "f.txt" + nul + ".other", "NUL"},
      {"a way out of the repository", "../work/secret.txt", "离开仓库"},
      {"an absolute path", (work / "secret.txt").string(), "相对于仓库"},
  };
  auto cases_for = [&](const std::string& word) -> const std::vector<Case>* {
    auto base = word.substr(0, word.find(kBlankSuffixWord));
    if (auto home_at = base.find(kHomeSuffixWord); home_at != std::string::npos) base = base.substr(0, home_at);
    if (base == kFilePathWord) return &file_cases;
    if (base == kFolderPathWord) return &folder_cases;
    if (base == kFileOrFolderPathWord) return &file_or_folder_cases;
    if (base == kAnyPathWord) return &any_cases;
    if (base == std::string("array of (") + kRepoPathWord + ")") return &repo_cases;
    if (base == std::string("array of (") + kFilePathWord + ")") return &file_cases;
    return nullptr;
  };

  // The calls: one per row, path argument and case; the other arguments
  // carry values that decode (paths among them point at the repository).
  struct Call {
    std::string row, key, case_name, expected;
  };
  std::vector<Call> calls;
  std::ostringstream script;
  std::set<std::string> rows_seen;
  for (const auto& row : commands::command_table().describe_types()) {
    const auto& types = row["argTypes"];
    const auto row_name = row["name"].get<std::string>();
    for (const auto& target : types) {
      const auto target_key = target["name"].get<std::string>();
      const auto target_type = target["type"].get<std::string>();
      const auto* cases = cases_for(target_type);
      if (!cases) continue;
      rows_seen.insert(row_name);
      for (const auto& c : *cases) {
        Json args = Json::object();
        for (const auto& other : types) {
          const auto key = other["name"].get<std::string>();
          if (key == target_key) continue;
          Json v = sample_of(other["type"].get<std::string>(), row["records"], repo, host);
          if (!v.is_null()) args[key] = v;
        }
        const bool list = target_type.starts_with("array of");
        args[target_key] = list ? Json::array({c.value}) : Json(c.value);
        Json line = Json::object();
        line["id"] = calls.size();
        line["cmd"] = row_name;
        line["args"] = args;
        script << line.dump() << "\n";
        calls.push_back({row_name, target_key, c.name, c.expected});
      }
    }
  }
  for (const char* row : {"delete_to_trash", "git_discard_files", "write_text_file", "read_text_file",
                          "create_directory", "check_directory_exists", "set_tool_custom_path",
                          "pet_pack_import", "import_sessions"})
    EXPECT_TRUE(rows_seen.count(row)) << row << " declares no path type";

  const auto work_before = snapshot(work), cwd_before = snapshot(cwd), repo_before = snapshot(repo);
  process::Command cmd(kInvokePath, {"--script"});
  cmd.cwd = cwd;
  cmd.env["HOME"] = home.string();
  cmd.env["XDG_DATA_HOME"] = std::nullopt;
  cmd.env["CODEX_HOME"] = std::nullopt;
  cmd.env["BRINVEL_LOG_DIR"] = (dir.path() / "logs").string();
  process::RunOptions options;
  options.stdin_data = script.str();
  // A bound for a hung run only; the answers are what is waited for.
  options.timeout = std::chrono::minutes(10);
  auto run = process::run(cmd, options);
  ASSERT_TRUE(run.ok()) << run.error().message;

  std::map<std::size_t, Json> replies;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_number_unsigned()) replies[j["id"].get<std::size_t>()] = j;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto what = c.row + " `" + c.key + "` given " + c.case_name;
    auto found = replies.find(i);
    ASSERT_NE(found, replies.end()) << what << " got no reply\n" << run->err;
    const auto& reply = found->second;
    ASSERT_TRUE(reply.contains("error")) << what << " was not refused: " << reply.dump();
    const std::string text = reply["error"].is_string() ? reply["error"].get<std::string>()
                                                         : reply["error"].value("message", std::string());
    EXPECT_NE(text.find("`" + c.key + "`"), std::string::npos) << what << " does not name the argument: " << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << what << ": " << text;
  }
  EXPECT_EQ(snapshot(work), work_before) << "the fixture folder changed";
  EXPECT_EQ(snapshot(cwd), cwd_before) << "the working folder changed";
  EXPECT_EQ(snapshot(repo), repo_before) << "the repository's work tree changed";
  EXPECT_TRUE(snapshot(home / ".local/share/Trash/files").empty()) << "something went to the trash";
}

// The agents' own files, which the rows read from their homes rather than
// from an argument: one of them that is a FIFO (a read would wait for good),
// a folder or a file over the settings bound gets an answer at once that
// names the file and says what is wrong, instead of a hang, a whole read or
// a parser's complaint.
TEST(PathArguments, AgentFilesOfTheWrongKindOrSizeAreRefusedAtOnceByName) {
  struct Reader {
    const char* row;
    const char* file;  // below the home
  };
  const Reader readers[] = {
      {"read_codex_config", ".codex/config.toml"},   {"read_gemini_settings", ".gemini/settings.json"},
      {"read_kimi_config", ".kimi-code/config.toml"}, {"read_grok_config", ".grok/config.toml"},
      {"get_claude_reply_language", ".claude/settings.json"},
  };
  struct Kind {
    const char* name;
    std::function<bool(const stdfs::path&)> plant;
    std::string expected;  // a phrase of the refusal
  };
  const Kind kinds[] = {
      {"a FIFO", [](const stdfs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "命名管道"},
      {"a folder", [](const stdfs::path& p) { return stdfs::create_directory(p); }, "文件夹"},
      {"an oversized file",
       [](const stdfs::path& p) {
         // Sparse: the size is what is judged, before anything is read.
         std::ofstream(p).close();
         std::error_code ec;
         stdfs::resize_file(p, fs::kSettingsFileLimit + 1, ec);
         return !ec;
       },
       std::to_string(fs::kSettingsFileLimit + 1)},
  };
  TempDir dir;
  for (const auto& kind : kinds) {
    const auto home = dir.path() / kind.name;
    std::ostringstream script;
    for (std::size_t i = 0; i < std::size(readers); ++i) {
      const auto file = home / readers[i].file;
      stdfs::create_directories(file.parent_path());
      ASSERT_TRUE(kind.plant(file)) << kind.name << " at " << file;
      script << Json{{"id", i}, {"cmd", readers[i].row}, {"args", Json::object()}}.dump() << "\n";
    }
    process::Command cmd(kInvokePath, {"--script"});
    cmd.cwd = dir.path();
    cmd.env["HOME"] = home.string();
    for (const char* var : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME", "XDG_DATA_HOME"})
      cmd.env[var] = std::nullopt;
    cmd.env["BRINVEL_LOG_DIR"] = (dir.path() / "logs").string();
    process::RunOptions options;
    options.stdin_data = script.str();
    // A bound for a hung run only; the answers are what is waited for.
    options.timeout = std::chrono::minutes(10);
    auto run = process::run(cmd, options);
    ASSERT_TRUE(run.ok()) << kind.name << ": " << run.error().message;
    std::map<std::size_t, Json> replies;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"].is_number_unsigned()) replies[j["id"].get<std::size_t>()] = j;
    }
    for (std::size_t i = 0; i < std::size(readers); ++i) {
      const auto what = std::string(readers[i].row) + " given " + kind.name;
      auto found = replies.find(i);
      ASSERT_NE(found, replies.end()) << what << " got no reply\n" << run->err;
      ASSERT_TRUE(found->second.contains("error")) << what << " was not refused: " << found->second.dump();
      const auto& e = found->second["error"];
      const std::string text = e.is_string() ? e.get<std::string>() : e.value("message", std::string());
      EXPECT_NE(text.find((home / readers[i].file).string()), std::string::npos) << what << " does not name the file: " << text;
      EXPECT_NE(text.find(kind.expected), std::string::npos) << what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace brinvel
