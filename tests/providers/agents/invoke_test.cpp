// Every agent's sessions through brinvel-invoke, the program's own command
// road: listed, read, titled, searched and exported from fixture stores, and
// a launch configuration for each.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/process.h"
#include "fixtures.h"
#include "providers/gemini/provider.h"
#include "providers/pi/provider.h"
#include "providers/codebuddy/provider.h"

using namespace brinvel;
using namespace brinvel::test2;

namespace {

// The directory is fixed by a macro at compile time, so the program has to be built there before
// these tests run.
const std::string kInvoke = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";
// The OpenCode rows in SetUp spell this path out inside their SQL, so a change here has to be made
// there as well.
const std::string kInvokeProject = "/home/u/proj";

struct Outcome {
  // Stays -1 unless the child ended by itself, so it cannot be mistaken for an exit code of 0.
  int code = -1;
  std::string out, err;
};

// SetUp writes one session for each of seven agents into a temporary home, and each holds the same
// exchange: "hello" and the agent's word, then "hi from" and that word. This sameness lets a
// single loop check them all. The tests touch the providers only through invoke(), which starts a
// new process for each command, so whatever a command reports was read from these files.
class AllAgentsThroughInvoke : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path home() const { return dir / "home"; }

  // The arguments travel as one JSON text, the second argument on the command line.
  Outcome invoke(const std::string& command, const Json& args) {
    process::Command cmd(kInvoke, {command, args.dump()});
    cmd.env["HOME"] = home().string();
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "logs").string();
    cmd.env["XDG_DATA_HOME"] = (dir / "xdg").string();
    // These variables would lead the agents to folders outside the temporary home if the machine
    // running the tests had them set. An empty value takes them out of the child's environment.
    for (const char* v : {"GEMINI_HOME", "GROK_HOME", "KIMI_CODE_HOME", "PI_CODING_AGENT_DIR", "CODEBUDDY_CONFIG_DIR"})
      cmd.env[v] = std::nullopt;
    // The limit makes a hanging child fail its test instead of blocking the whole run.
    auto r = process::run_child_with_timeout(cmd, 30);
    Outcome o;
    // If the child could not be run to its end, the reason goes into err and the code stays -1.
    // The assertions on the code print err, so the reason shows up in the test's output.
    if (!r.ok()) {
      o.err = r.error().text().shown(words_for_test());
      return o;
    }
    // A child ended by a signal has no exit code of its own and is reported as -1.
    o.code = r->status.exited ? r->status.code : -1;
    o.out = r->out;
    o.err = r->err;
    return o;
  }

  void SetUp() override {
    auto h = home();
    // Gemini
    put(h / ".gemini/tmp" / providers::gemini_project_hash(kInvokeProject) / "chats/session-1.json",
        Json{{"sessionId", "gm-1"},
             {"messages",
              {{{"type", "user"}, {"content", "hello gemini"}}, {{"type", "gemini"}, {"content", "hi from gemini"}}}}}
            .dump());
    // Grok
    auto update = [](const std::string& kind, const std::string& text) {
      // Only the keys the conversation needs are written: there is no jsonrpc, method or content
      // type here.
      return Json{{"params", {{"update", {{"sessionUpdate", kind}, {"content", {{"text", text}}}}}}}}.dump();
    };
    put(h / ".grok/sessions/g/gk-1/summary.json", Json{{"info", {{"id", "gk-1"}, {"cwd", kInvokeProject}}}}.dump());
    put_lines(h / ".grok/sessions/g/gk-1/updates.jsonl",
              {update("user_message_chunk", "hello grok"), update("agent_message_chunk", "hi from grok")});
    // Kimi Code
    put(h / ".kimi-code/workspaces.json", Json{{"workspaces", {{"w", {{"root", kInvokeProject}}}}}}.dump());
    // The log names neither its session nor its project. The id is the folder km-1, and the
    // project is found by looking up the folder w in workspaces.json.
    put_lines(h / ".kimi-code/sessions/w/km-1/agents/main/wire.jsonl",
              {Json{{"type", "turn.prompt"}, {"time", 1}, {"input", {{{"type", "text"}, {"text", "hello kimi"}}}}}.dump(),
               Json{{"type", "context.append_loop_event"},
                    {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", "hi from kimi"}}}}}}
                   .dump()});
    // Pi
    put_lines(h / ".pi/agent/sessions" / providers::pi_project_dir_name(kInvokeProject) /
                  "2026-01-31T09-05-07-000Z_pi-1.jsonl",
              {Json{{"type", "session"}, {"cwd", kInvokeProject}}.dump(),
               Json{{"type", "message"}, {"message", {{"role", "user"}, {"content", "hello pi"}}}}.dump(),
               Json{{"type", "message"}, {"message", {{"role", "assistant"}, {"content", "hi from pi"}}}}.dump()});
    // CodeBuddy
    put_lines(
        h / ".codebuddy/projects" / providers::codebuddy_project_dir_name(kInvokeProject) / "cb-1.jsonl",
        {Json{{"type", "message"}, {"role", "user"}, {"content", "hello codebuddy"}, {"cwd", kInvokeProject}}.dump(),
         Json{{"type", "message"}, {"role", "assistant"}, {"content", "hi from codebuddy"}}.dump()});
    // OpenCode
    stdfs::create_directories(dir / "xdg/opencode");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "xdg/opencode/opencode.db").c_str(), &db);
    // The role is in the message's data and the text in the part's data, tied together by
    // message_id. The stored title differs from the first prompt, and the title test expects the
    // prompt.
    sqlite3_exec(db,
                 "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER, "
                 "time_archived INTEGER);"
                 "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
                 "CREATE TABLE part (id TEXT, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
                 "INSERT INTO session VALUES ('ses_1', 'stored', '/home/u/proj', 1, 2, NULL);"
                 "INSERT INTO message VALUES ('m1', 'ses_1', 1, '{\"role\":\"user\"}');"
                 "INSERT INTO message VALUES ('m2', 'ses_1', 2, '{\"role\":\"assistant\"}');"
                 "INSERT INTO part VALUES ('p1', 'm1', 'ses_1', 1, '{\"type\":\"text\",\"text\":\"hello opencode\"}');"
                 "INSERT INTO part VALUES ('p2', 'm2', 'ses_1', 2, '{\"type\":\"text\",\"text\":\"hi from opencode\"}');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // Antigravity
    auto agy = h / ".gemini/antigravity-cli";
    // The conversation comes from this transcript, while the project it belongs to is recorded
    // only in the database below. Both carry the id ag-1, as a folder name and as a file name.
    put_lines(agy / "brain/ag-1/.system_generated/logs/transcript.jsonl",
              {Json{{"step_index", 1}, {"type", "USER_INPUT"}, {"content", "hello antigravity"}}.dump(),
               Json{{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"content", "hi from antigravity"}}.dump()});
    stdfs::create_directories(agy / "conversations");
    sqlite3_open((agy / "conversations/ag-1.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE trajectory_metadata_blob (data BLOB); CREATE TABLE steps (idx INTEGER, step_type INTEGER, step_payload BLOB);",
                 nullptr, nullptr, nullptr);
    std::string uri = "file://" + kInvokeProject;
    // A protobuf field built by hand: (7 << 3) | 2 = 58 is the tag of field 7 with a
    // length-delimited value, followed by the length and the bytes. The URI is 7 + 12 = 19 bytes
    // long. A single length byte is enough only below 128, so a much longer project path would
    // need a longer length encoding.
    std::string blob = std::string(1, static_cast<char>((7 << 3) | 2)) + static_cast<char>(uri.size()) + uri;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO trajectory_metadata_blob VALUES (?1)", -1, &st, nullptr);
    // The blob is bound as a parameter because its bytes are not SQL text. SQLITE_TRANSIENT makes
    // SQLite take its own copy.
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

}  // namespace

TEST_F(AllAgentsThroughInvoke, SessionsAreListedReadTitledSearchedAndExported) {
  struct Agent {
    // The name is the word used in the fixture's texts. It equals the provider id except for
    // kimi-code, whose texts say kimi.
    std::string id, session, name;
  } agents[] = {
      {"gemini", "gm-1", "gemini"},    {"grok", "gk-1", "grok"},           {"kimi-code", "km-1", "kimi"},
      {"pi", "pi-1", "pi"},            {"codebuddy", "cb-1", "codebuddy"}, {"opencode", "ses_1", "opencode"},
      {"antigravity", "ag-1", "antigravity"},
  };
  for (const auto& a : agents) {
    SCOPED_TRACE(a.id);
    Json ref = {{"providerId", a.id}, {"sessionRef", a.session}, {"projectPath", kInvokeProject}};
    auto list = invoke("list_provider_sessions", {{"providerId", a.id}, {"projectPath", kInvokeProject}});
    ASSERT_EQ(list.code, 0) << list.err;
    auto sessions = Json::parse(list.out);
    ASSERT_EQ(sessions.size(), 1u) << list.out;
    EXPECT_EQ(sessions[0]["id"], a.session);
    EXPECT_EQ(sessions[0]["provider_id"], a.id);

    auto read = invoke("read_provider_messages", ref);
    ASSERT_EQ(read.code, 0) << read.err;
    auto msgs = Json::parse(read.out);
    // Exactly two entries also means that no note about unread records was added to any agent's
    // conversation.
    ASSERT_EQ(msgs.size(), 2u) << read.out;
    EXPECT_EQ(msgs[0]["content"], "hello " + a.name);
    EXPECT_EQ(msgs[1]["content"], "hi from " + a.name);
    EXPECT_EQ(msgs[1]["role"], "assistant");

    auto title = invoke("get_provider_session_title", ref);
    ASSERT_EQ(title.code, 0) << title.err;
    EXPECT_EQ(Json::parse(title.out), "hello " + a.name);

    // The query is in capitals while the stored replies are in small letters, so a hit proves that
    // case is ignored.
    auto found = invoke("search_provider_sessions", {{"providerId", a.id}, {"query", "HI FROM " + a.name}});
    ASSERT_EQ(found.code, 0) << found.err;
    auto hits = Json::parse(found.out);
    ASSERT_FALSE(hits.empty()) << found.out;
    EXPECT_EQ(hits[0]["session_id"], a.session);

    auto md = invoke("export_provider_markdown", ref);
    ASSERT_EQ(md.code, 0) << md.err;
    // The Markdown is printed as a JSON string, so it has to be decoded before its first line can
    // be compared.
    auto text = Json::parse(md.out).get<std::string>();
    EXPECT_TRUE(text.starts_with("# hello " + a.name + "\n")) << text;
    EXPECT_NE(text.find("hi from " + a.name), std::string::npos);

    // The raw output is compared here, so the quotes and the closing newline are part of what is
    // pinned.
    EXPECT_EQ(invoke("check_provider_session_state", ref).out, "\"found\"\n");
  }
}

TEST_F(AllAgentsThroughInvoke, EveryAgentHasALaunchAndResumeCommandLine) {
  // The session s1 exists in none of the stores, so these command lines must be built without
  // looking the session up. For new sessions pi is told which id to use, while codebuddy and
  // antigravity get no arguments although an id is passed.
  struct Case {
    std::string id, mode, command;
    std::vector<std::string> args;
    std::string session = "s1";
  } cases[] = {
      {"grok", "resume", "grok", {"-r", "s1"}},
      {"kimi-code", "resume", "kimi", {"--session", "s1"}},
      {"pi", "resume", "pi", {"--session", "s1"}},
      {"codebuddy", "resume", "codebuddy", {"--resume", "s1"}},
      {"opencode", "resume", "opencode", {"--session=ses_1"}, "ses_1"},
      {"antigravity", "resume", "agy", {"--conversation", "s1"}},
      {"codebuddy", "new", "codebuddy", {}},
      {"antigravity", "new", "agy", {}},
      {"pi", "new", "pi", {"--session-id", "s1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.mode);
    auto r = invoke("get_spawn_config",
                    {{"providerId", c.id},
                     {"opts", {{"project_path", kInvokeProject}, {"mode", c.mode}, {"resume_session_id", c.session}}}});
    ASSERT_EQ(r.code, 0) << r.err;
    auto cfg = Json::parse(r.out);
    EXPECT_EQ(cfg["command"], c.command);
    // An empty vector becomes an empty JSON array, so a launch without arguments must report []
    // and not null.
    EXPECT_EQ(cfg["args"], Json(c.args));
    EXPECT_EQ(cfg["cwd"], kInvokeProject);
  }
  // Gemini launches until its retirement date and is refused from then on.
  auto gemini = invoke("get_spawn_config",
                       {{"providerId", "gemini"},
                        {"opts", {{"project_path", kInvokeProject}, {"mode", "resume"}, {"resume_session_id", "s1"}}}});
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The local date as one number: 18 June 2026 gives 2026 * 10000 + 6 * 100 + 18 = 20260618. The
  // year counts from 1900 and the month from 0, hence the two additions.
  if ((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday >= 20260618) {
    EXPECT_EQ(gemini.code, 1);
    EXPECT_TRUE(gemini.err.starts_with("Gemini CLI 已于 2026-06-18 停止为消费者提供服务")) << gemini.err;
  } else {
    ASSERT_EQ(gemini.code, 0) << gemini.err;
    // The session id s1 is not passed on: resuming is asked for as "latest".
    EXPECT_EQ(Json::parse(gemini.out)["args"], Json({"--resume", "latest"}));
  }
}
