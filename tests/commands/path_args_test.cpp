// The fields every caller fills in, found from their names alone (never from
// the types the rows declare, so an undeclared one is inside the net): a
// field whose name says path, dir, file, folder, cwd or root must be declared as a
// path (of this machine, of a host, of a URL, inside a repository) or as
// content, never as plain text; and each such field, called through
// brinvel-invoke --script in a fresh home with what a careless caller or an
// attacker sends (a NUL that would cut the name, a relative path, a FIFO, a
// loop of links, a folder where a file is wanted, a device), is refused
// naming the field while nothing on disk changes: the trash stays empty and
// the fixture folder, the working folder and the repository stay as they
// were. A NUL in any other text is refused the same way.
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
#include "base/process.h"
#include "base/testing.h"
#include "commands/modules.h"
#include "gateway/requests.h"
#include "mcp_host/catalogue.h"

namespace brinvel {
namespace {

using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

const std::string kInvokePath = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

// ---- what a field is, from its name ------------------------------------------

// The words of a field's name: "projectPath" and "project_path" both give
// {"project", "path"}.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-') {
      words.emplace_back();
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0 && !words.back().empty()) words.emplace_back();
    words.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return words;
}

bool names_a_path(std::string_view name) {
  static const std::set<std::string> kPathWords = {"path", "paths", "dir",     "dirs",        "directory", "directories",
                                                   "file", "files", "folder", "folders",    "cwd",
                                                   "root", "roots"};
  for (const auto& w : name_words(name))
    if (kPathWords.count(w)) return true;
  return false;
}

// What a field is declared as. The one place a declared type is read: the
// command list's type descriptions (base/type_desc.h, an object with a
// "kind") and the MCP catalogue's JSON schema (an object with a "type" and,
// for a text that names something, a "format"). A new form of type
// description is read here and nowhere else.
struct Declared {
  enum Kind {
    text, content, host_path, url_path, program, repo_path, project_file, file, folder, file_or_folder, any_path,
    host_id, other
  };
  Kind kind = other;
  bool list = false;
  std::string record;  // the record the value is (or holds), if any
};
Declared read_type(const Json& type) {
  Declared d;
  if (!type.is_object()) return d;
  if (!type.contains("kind")) {  // a JSON schema: the MCP catalogue
    const auto& t = type.contains("type") ? type["type"] : Json();
    auto is = [&](const char* name) {
      return t == name || (t.is_array() && std::find(t.begin(), t.end(), Json(name)) != t.end());
    };
    if (is("string")) {
      static const std::map<std::string, Declared::Kind> formats = {
          {"content", Declared::content},           {"host-path", Declared::host_path},
          {"repository-relative-path", Declared::repo_path}, {"project-relative-path", Declared::project_file},
          {"file-path", Declared::file},           {"folder-path", Declared::folder},
          {"file-or-folder-path", Declared::file_or_folder}, {"path", Declared::any_path}};
      auto f = formats.find(type.value("format", ""));
      d.kind = f == formats.end() ? Declared::text : f->second;
    }
    if (is("array") && type.contains("items")) {
      d = read_type(type["items"]);
      d.list = true;
    }
    if (type.contains("$ref")) d.record = type["$ref"].get<std::string>().substr(std::string("#/$defs/").size());
    return d;
  }
  const std::string kind = type["kind"].get<std::string>();
  if (kind == "array" || kind == "map") {
    d = read_type(type["of"]);
    if (kind == "map") return {Declared::other, false, d.record};
    d.list = true;
    return d;
  }
  if (kind == "record") return {Declared::other, false, type.value("name", "")};
  if (kind == "relative_path")
    return {type.value("within", "") == "repository" ? Declared::repo_path : Declared::project_file, false, {}};
  if (kind == "path") {
    static const std::map<std::string, Declared::Kind> kinds = {
        {"file", Declared::file}, {"folder", Declared::folder}, {"file_or_folder", Declared::file_or_folder}};
    auto k = kinds.find(type.value("of", ""));
    return {k == kinds.end() ? Declared::any_path : k->second, false, {}};
  }
  static const std::map<std::string, Declared::Kind> kinds = {
      {"string", Declared::text},         {"content", Declared::content},    {"host_path", Declared::host_path},
      {"url_path", Declared::url_path},   {"program_path", Declared::program}, {"host_id", Declared::host_id}};
  if (auto k = kinds.find(kind); k != kinds.end()) d.kind = k->second;
  return d;
}

// A field a caller fills in: the row or tool, the way to it through the
// records it is in (["input", "project_path"]) and its declared type.
struct ChannelField {
  std::string owner;
  std::vector<std::string> at;
  Json type;
  std::vector<Json> way;  // the types of the records on the way, outermost first
  std::string shown() const {
    std::string s = owner + " `";
    for (std::size_t i = 0; i < at.size(); ++i) s += (i ? "." : "") + at[i];
    return s + "`";
  }
};

// Every field of a command row's arguments, and down the records they hold,
// every field of those records.
void add_record_fields(const std::string& owner, std::vector<std::string> at, const Json& type, const Json& records,
                       std::vector<ChannelField>& out, int depth, std::vector<Json> way = {}) {
  out.push_back({owner, at, type, way});
  way.push_back(type);
  const auto d = read_type(type);
  if (d.record.empty() || depth > 4 || !records.contains(d.record)) return;
  for (const auto& f : records[d.record]) {
    auto inner = at;
    inner.push_back(f["name"].get<std::string>());
    add_record_fields(owner, inner, f["type"], records, out, depth + 1, way);
  }
}
std::vector<ChannelField> command_row_fields(const Json& rows) {
  std::vector<ChannelField> out;
  for (const auto& row : rows)
    for (const auto& a : row["argTypes"])
      add_record_fields(row["name"].get<std::string>(), {a["name"].get<std::string>()}, a["type"], row["records"], out, 0);
  return out;
}

// Every field of every tool's input schema, as the MCP tools/list answers it.
void add_schema_fields(const std::string& owner, std::vector<std::string> at, const Json& schema, const Json& defs,
                       std::vector<ChannelField>& out, int depth) {
  if (!at.empty()) out.push_back({owner, at, schema});
  const Json* object = &schema;
  const auto d = read_type(schema);
  if (!d.record.empty() && defs.contains(d.record)) object = &defs[d.record];
  else if (schema.contains("items") && schema["items"].contains("$ref")) {
    const auto name = read_type(schema["items"]).record;
    if (defs.contains(name)) object = &defs[name];
  }
  if (depth > 4 || !object->contains("properties")) return;
  for (const auto& [key, inner] : (*object)["properties"].items()) {
    auto next = at;
    next.push_back(key);
    add_schema_fields(owner, next, inner, defs, out, depth + 1);
  }
}
std::vector<ChannelField> mcp_tool_fields(const Json& tools) {
  std::vector<ChannelField> out;
  for (const auto& tool : tools) {
    const auto& schema = tool["inputSchema"];
    add_schema_fields(tool["name"].get<std::string>(), {}, schema, schema.value("$defs", Json::object()), out, 0);
  }
  return out;
}

std::string undeclared_paths(const std::vector<ChannelField>& fields) {
  std::string found;
  for (const auto& f : fields)
    if (names_a_path(f.at.back()) && read_type(f.type).kind == Declared::text)
      found += "\n  " + f.shown() + " is plain text";
  return found;
}

TEST(DeclaredFields, EveryCommandRowFieldNamedForAPathIsDeclaredForWhatItIs) {
  const auto undeclared = undeclared_paths(command_row_fields(commands::command_table().describe_types()));
  EXPECT_TRUE(undeclared.empty()) << "fields whose name says path but whose type does not:" << undeclared;
}

TEST(DeclaredFields, EveryMcpToolFieldNamedForAPathIsDeclaredForWhatItIs) {
  // What tools/list answers is the router's definitions (McpProtocol holds that).
  const auto undeclared = undeclared_paths(mcp_tool_fields(mcp_host::mcp_tool_router().sorted_definitions()));
  EXPECT_TRUE(undeclared.empty()) << "fields whose name says path but whose type does not:" << undeclared;
}

// Every member a phone gateway route reads, from the route list the gateway
// publishes (body and query alike).
std::vector<ChannelField> gateway_route_fields(const Json& routes) {
  std::vector<ChannelField> out;
  for (const auto& r : routes)
    for (const auto& f : r["fields"])
      out.push_back({r["method"].get<std::string>() + " " + r["path"].get<std::string>(),
                     {f["name"].get<std::string>()}, f["type"]});
  return out;
}

TEST(DeclaredFields, EveryGatewayRouteFieldNamedForAPathIsDeclaredForWhatItIs) {
  const auto fields = gateway_route_fields(gateway::route_fields());
  ASSERT_FALSE(fields.empty());
  const auto undeclared = undeclared_paths(fields);
  EXPECT_TRUE(undeclared.empty()) << "fields whose name says path but whose type does not:" << undeclared;
  // The net catches a route member planted as plain text.
  const Json planted = Json::array(
      {Json{{"method", "GET"}, {"path", "/planted"},
            {"fields", Json::array({Json{{"name", "localDir"}, {"in", "query"}, {"type", Json{{"kind", "string"}}}}})}}});
  EXPECT_NE(undeclared_paths(gateway_route_fields(planted)).find("/planted `localDir` is plain text"), std::string::npos);
}

// The name words are what the nets above catch by: camel and snake case,
// and no word found inside another ("profileId" names no file).
TEST(DeclaredFields, NameWordsSplitCamelAndSnakeCase) {
  const std::pair<const char*, bool> cases[] = {
      {"projectPath", true}, {"project_path", true}, {"localDir", true}, {"cwd", true},
      {"filePaths", true},   {"files", true},        {"profileId", false}, {"filename", false},
      {"anyDirectory", true}, {"pathRel", true},     {"content", false},  {"folderName", true},
      {"roots", true}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(names_a_path(name), expected) << name;
}

// ---- what careless and hostile callers send ----------------------------------

// Every entry below `root`: links as their target, FIFOs, folders, and files
// with their content.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (rel.starts_with(".git/") && rel != ".git/index") continue;  // git's own bookkeeping
    if (it->is_symlink(ec)) out[rel] = "link to " + stdfs::read_symlink(it->path(), ec).string();
    else if (it->is_fifo(ec)) out[rel] = "fifo";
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

// A value that decodes as the declared type, so that a call reaches the
// field under test; records get their required fields the same way.
Json sample_of(const Json& type, const Json& records, const stdfs::path& folder, const std::string& host,
               int depth = 0) {
  if (type.value("nullable", false)) return nullptr;
  const auto d = read_type(type);
  if (d.list) return Json::array();
  switch (d.kind) {
    case Declared::text:
    case Declared::content: return "x";
    case Declared::host_path:
    case Declared::url_path: return "/x";
    case Declared::program: return "sh";
    case Declared::repo_path:
    case Declared::project_file: return "f.txt";
    // A file not there yet for a file, the repository for a folder or any path.
    case Declared::file: return (folder / "not-there.txt").string();
    case Declared::folder:
    case Declared::file_or_folder:
    case Declared::any_path: return folder.string();
    // A host id decodes only when a saved host has it.
    case Declared::host_id: return host;
    case Declared::other: break;
  }
  const std::string kind = type.value("kind", "");
  if (kind == "enum") return type["values"][0];
  if (kind == "boolean") return false;
  if (kind == "integer" || kind == "number") return 1;
  if (!d.record.empty() && depth < 4 && records.contains(d.record)) {
    Json r = Json::object();
    for (const auto& f : records[d.record])
      if (f["required"].get<bool>())
        r[f["name"].get<std::string>()] = sample_of(f["type"], records, folder, host, depth + 1);
    return r;
  }
  return Json::object();
}

TEST(PathArguments, EveryFieldNamedForAPathRefusesNulRelativeAndTheWrongKindOfFile) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto work = dir.path() / "work";
  const auto cwd = dir.path() / "cwd";
  const auto repo = dir.path() / "repo";
  for (const auto& d : {home, work, cwd, repo, work / "folder"}) stdfs::create_directories(d);
  testing::write_text(work / "secret.txt", "secret");
  testing::write_text(cwd / "victim", "kept");
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink(work / "loop", work / "loop");
  stdfs::create_symlink("/dev/zero", work / "zero");
  auto git = [&](std::vector<std::string> args) {
    process::Command c("git", std::move(args));
    c.cwd = repo;
    c.env["HOME"] = home.string();
    auto r = process::run_child_with_timeout(c, 120);
    ASSERT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error().text().shown(words_for_test()));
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
    ASSERT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error().text().shown(words_for_test()));
    host = Json::parse(r->out).get<std::string>();
  }
  git({"init", "-q"});
  testing::write_text(repo / "f.txt", "committed\n");
  git({"add", "f.txt"});
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
  testing::write_text(repo / "f.txt", "uncommitted change\n");

  const std::string nul = std::string("\0", 1);
  const Case kNul{"a NUL", (work / "secret.txt").string() + nul + ".bak", "NUL"};
  const Case kRelative{"a relative path", "../victim", "绝对路径"};
  const Case kFifo{"a FIFO", (work / "pipe").string(), "命名管道"};
  const Case kLoop{"a loop of links", (work / "loop").string(), "循环的符号链接"};
  const Case kDevice{"a device", "/dev/zero", "系统目录"};
  const Case kLinkToDevice{"a link to a device", (work / "zero").string(), "系统目录"};
  const Case kFolder{"a folder", (work / "folder").string(), "文件夹"};
  const Case kFile{"a file", (work / "secret.txt").string(), "普通文件"};
  const std::map<Declared::Kind, std::vector<Case>> cases = {
      {Declared::file, {kNul, kRelative, kFifo, kLoop, kDevice, kLinkToDevice, kFolder}},
      {Declared::folder, {kNul, kRelative, kFifo, kLoop, kDevice, kLinkToDevice, kFile}},
      {Declared::file_or_folder, {kNul, kRelative, kFifo, kLoop, kDevice, kLinkToDevice}},
      {Declared::any_path, {kNul, kRelative, kFifo, kLoop, kDevice, kLinkToDevice}},
      {Declared::program, {kNul, kFifo, kLoop, kDevice}},
      {Declared::repo_path,
       {{"a NUL", "f.txt" + nul + ".other", "NUL"},
        {"a way out of the repository", "../work/secret.txt", "离开仓库"},
        {"an absolute path", (work / "secret.txt").string(), "相对于仓库"}}},
      // A host judges its own paths: only the NUL is this program's to refuse.
      {Declared::host_path, {kNul}},
      {Declared::url_path, {kNul}},
      // Any other text: a NUL only.
      {Declared::text, {{"a NUL", "x" + nul + "y", "NUL"}}},
      {Declared::host_id, {{"a NUL", "x" + nul + "y", "NUL"}}},
  };

  // The calls: one per field and case. The other arguments carry values
  // that decode (paths among them point at the repository); where a
  // declared type says nothing of its values (an enumeration decoded by
  // hand), the row's own refusal of a first guess names what it takes.
  struct Call {
    const ChannelField* field;
    Case c;
    std::string named;
  };
  std::vector<Call> calls;
  const auto rows = commands::command_table().describe_types();
  const auto fields = command_row_fields(rows);
  std::map<std::string, const Json*> row_of;
  for (const auto& row : rows) row_of[row["name"].get<std::string>()] = &row;
  for (const auto& field : fields) {
    auto kind = read_type(field.type).kind;
    // A field named for a path is tried as one whatever it declares: plain
    // text there fails every case but the NUL.
    if (kind == Declared::text && names_a_path(field.at.back())) kind = Declared::any_path;
    auto found = cases.find(kind);
    if (found == cases.end()) continue;
    // A nested field is named by itself; an argument as the row's own.
    const std::string named = field.at.size() == 1 ? "`" + field.at[0] + "`" : "`" + field.at.back() + "`";
    for (const auto& c : found->second) calls.push_back({&field, c, named});
  }
  std::map<std::pair<std::string, std::string>, Json> learnt;  // (row, argument) -> a value it takes
  auto args_of = [&](const Call& call) {
    const auto& field = *call.field;
    const auto& row = *row_of.at(field.owner);
    Json args = Json::object();
    for (const auto& other : row["argTypes"]) {
      const auto key = other["name"].get<std::string>();
      if (auto l = learnt.find({field.owner, key}); l != learnt.end()) args[key] = l->second;
      else if (other["required"].get<bool>() || key == field.at[0]) {
        Json v = sample_of(other["type"], row["records"], repo, host);
        if (!v.is_null()) args[key] = v;
      }
    }
    // Down to the field through the records on the way (a list's one item).
    Json* at = &args;
    for (std::size_t i = 0; i + 1 < field.at.size(); ++i) {
      const auto d = read_type(field.way[i]);
      Json& next = (*at)[field.at[i]];
      const Json record = sample_of(Json{{"kind", "record"}, {"name", d.record}}, row["records"], repo, host);
      if (d.list) {
        if (!next.is_array() || next.empty()) next = Json::array({record});
        at = &next[0];
      } else {
        if (!next.is_object()) next = record;
        at = &next;
      }
    }
    (*at)[field.at.back()] = read_type(field.type).list ? Json::array({call.c.value}) : Json(call.c.value);
    return args;
  };
  // A value the refusal of another argument says it takes.
  auto taken_value = [](const std::string& text) -> std::optional<Json> {
    if (auto at = text.find(", expected `"); at != std::string::npos) {
      const auto from = at + 12;
      return Json(text.substr(from, text.find('`', from) - from));
    }
    if (text.find("expected a string") != std::string::npos) return Json("x");
    if (text.find("expected a boolean") != std::string::npos) return Json(false);
    if (text.find("expected a sequence") != std::string::npos) return Json::array();
    if (text.find("expected a map") != std::string::npos || text.find("expected struct") != std::string::npos)
      return Json::object();
    return std::nullopt;
  };

  const auto work_before = snapshot(work), cwd_before = snapshot(cwd), repo_before = snapshot(repo);
  std::map<std::size_t, Json> replies;
  std::vector<std::size_t> pending(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) pending[i] = i;
  std::string errors;
  for (int round = 0; round < 4 && !pending.empty(); ++round) {
    std::ostringstream script;
    std::map<std::size_t, Json> sent;
    for (auto i : pending) {
      sent[i] = args_of(calls[i]);
      script << Json{{"id", i}, {"cmd", calls[i].field->owner}, {"args", sent[i]}}.dump() << "\n";
    }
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
    errors = run->err;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"].is_number_unsigned()) replies[j["id"].get<std::size_t>()] = j;
    }
    std::vector<std::size_t> again;
    for (auto i : pending) {
      auto r = replies.find(i);
      if (r == replies.end() || !r->second.contains("error")) continue;
      const auto& e = r->second["error"];
      const std::string text = e.is_string() ? e.get<std::string>() : e.value("message", std::string());
      const std::string lead = "invalid args `";
      if (!text.starts_with(lead)) continue;
      const auto key = text.substr(lead.size(), text.find('`', lead.size()) - lead.size());
      if (key == calls[i].field->at[0]) continue;
      auto value = taken_value(text);
      if (!value) continue;
      // Tried with that value already: the refusal stands.
      if (sent[i].contains(key) && sent[i][key] == *value) continue;
      learnt[{calls[i].field->owner, key}] = *value;
      again.push_back(i);
    }
    pending = std::move(again);
  }

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto what = c.field->shown() + " given " + c.c.name;
    auto found = replies.find(i);
    ASSERT_NE(found, replies.end()) << what << " got no reply\n" << errors;
    const auto& reply = found->second;
    ASSERT_TRUE(reply.contains("error")) << what << " was not refused: " << reply.dump();
    const std::string text = reply["error"].is_string() ? reply["error"].get<std::string>()
                                                         : reply["error"].value("message", std::string());
    EXPECT_NE(text.find(c.named), std::string::npos) << what << " does not name the field: " << text;
    EXPECT_NE(text.find(c.c.expected), std::string::npos) << what << ": " << text;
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
      {"read_antigravity_mcp_config", ".gemini/config/mcp_config.json"},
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
