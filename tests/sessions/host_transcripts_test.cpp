// The copies of a host's Claude Code transcripts kept between reads: the
// archives the host's tar writes, and a project folder read on a host stood
// in by a local `sh` as the same files read here. The real host (Debian's
// sshd, 213 transcripts) is driven by tests/scripts/ssh_many_transcripts_real.sh.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "base/process.h"
#include "fixture.h"
#include "providers/claude_code/provider.h"
#include "remote/local_shell.h"
#include "sessions/discovery.h"
#include "sessions/host_transcripts.h"
#include "sessions/remote_library.h"
#include "sessions/source.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host's tar in each of its formats: a long folder name (past ustar's
// 100 bytes), a name with a blank and a line feed, an empty file, bytes that
// are no text; a stream cut short fails instead of reading less.
TEST(HostTranscriptArchive, ReadsWhatTheHostsTarWritesInEachFormat) {
  TempDir dir;
  const std::string folder = "-home-someone-" + std::string(120, 'p') + "-app";
  const std::map<std::string, std::string> files = {
      {folder + "/0f1e2d3c-aaaa-4bbb-8ccc-123456789abc.jsonl", "{\"a\":1}\n\xff\x00 raw\n"},
      {"-srv-my app/new\nline.jsonl", std::string(1500, 'x')},
      {"-srv-my app/empty.jsonl", ""},
  };
  for (const auto& [name, body] : files) {
    stdfs::create_directories((dir.path() / "in" / name).parent_path());
    std::ofstream(dir.path() / "in" / name, std::ios::binary) << body;
  }
  for (const std::string format : {"gnu", "posix", "ustar"}) {
    std::vector<std::string> args = {"-C", (dir.path() / "in").string(), "--format=" + format, "-cf",
                                      (dir.path() / "out.tar").string()};
    for (const auto& [name, _] : files) args.push_back("./" + name);
    // ustar cannot hold the line feed's name beside the long one: each alone.
    if (format == "ustar") args.resize(6);
    auto r = process::run(process::Command("tar", args), {});
    ASSERT_TRUE(r.ok() && r->status.exited && r->status.code == 0) << format;
    const std::string archive = slurp(dir.path() / "out.tar");
    auto read = tar_regular_files(archive);
    ASSERT_TRUE(read.ok()) << format << ": " << read.error().text().shown();
    std::map<std::string, std::string> got;
    for (const auto& [name, body] : *read) got[name] = std::string(body);
    if (format == "ustar") {
      EXPECT_EQ(got, (std::map<std::string, std::string>{*files.begin()})) << format;
    } else {
      EXPECT_EQ(got, files) << format;
    }
    const auto x = archive.find(std::string(100, 'x'));
    auto cut = tar_regular_files(std::string_view(archive).substr(0, x == std::string::npos ? 256 : x + 700));
    EXPECT_FALSE(cut.ok()) << format;
  }
}

// One one-turn session Claude Code wrote, as session `n` of many: its own id,
// prompt and times (a day after the /clear pair, a minute apart).
std::string one_turn_session(int n, std::string* id) {
  const std::string source_id = "07227214-b700-4479-9537-194f9e16158b";
  std::string text = slurp(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/clear/projects/-work-app" /
                           (source_id + ".jsonl"));
  char made[64];
  std::snprintf(made, sizeof made, "5e55%04d-0000-4000-8000-%012d", n, n);
  *id = made;
  char at[40];
  std::snprintf(at, sizeof at, "2026-12-17T%02d:%02d", 8 + n / 60, n % 60);
  for (auto [from, to] : {std::pair<std::string, std::string>{source_id, *id}, {"2026-12-15T16:59", at},
                          {"first words alpha", "first words alpha " + std::to_string(n)}})
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  return text;
}

// Every line of `text` as is, with line `at` (1-based) written `times` more times after it.
std::string with_line_repeated(const std::string& text, int at, int times) {
  std::string out;
  int n = 0;
  for (std::size_t p = 0; p < text.size();) {
    auto e = text.find('\n', p);
    const std::string line = text.substr(p, e == std::string::npos ? std::string::npos : e + 1 - p);
    out += line;
    if (++n == at)
      for (int i = 0; i < times; ++i) out += line;
    p = e == std::string::npos ? text.size() : e + 1;
  }
  return out;
}

// The files of the host's copies: each one's path under the host's cache
// folder with its inode (a copy that came over again is a new file).
std::map<std::string, ino_t> copies_of(const stdfs::path& cache) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (it->path().filename() == ".lock") continue;
    out[stdfs::relative(it->path(), cache).string()] = st.st_ino;
  }
  return out;
}

// A project folder on a host (a /clear pair Claude Code wrote, the first of
// it long; a long session of its own; a handful of one-turn sessions), the
// same files here with the same times: the host reads the chain, offers the
// conversations and lists the project as here. A long transcript outside
// the chain comes over as its head, the chain's whole; a second read brings
// nothing, and a transcript that grew comes over again alone.
TEST(HostTranscriptCopies, AProjectReadsListsAndOffersAsHereAndKeepsItsCopies) {
  World w;
  const auto chain = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/chain/projects/-work-app";
  const std::string one = "70c1101c-d1fc-4b54-b597-57dd65bc1573", two = "e973a1ee-d919-4150-acc6-c44730a7cc28";
  std::map<std::string, std::string> written = {
      // Its largest record (the agent listing) again and again, after the
      // head's first dated records, to well past the size a head is cut at.
      {one, with_line_repeated(slurp(chain / (one + ".jsonl")), 10, 100)},
      {two, slurp(chain / (two + ".jsonl"))},
  };
  // A session whose request blob was written over and over: its head holds
  // its prompt, its tail its last turn.
  std::string long_one;
  {
    auto text = one_turn_session(99, &long_one);
    written[long_one] = with_line_repeated(text, 2, 160);
  }
  std::vector<std::string> small;
  for (int n = 0; n < 6; ++n) {
    std::string id;
    auto text = one_turn_session(n, &id);
    written[id] = text;
    small.push_back(id);
  }
  ASSERT_GT(written[one].size(), 256u << 10);
  ASSERT_GT(written[long_one].size(), 256u << 10);
  const auto host_home = w.dir / "host";
  const auto host_folder = host_home / ".claude/projects/-work-app";
  stdfs::create_directories(host_folder);
  std::time_t t = 1765900000;
  for (const auto& [id, text] : written) {
    for (const auto& folder : {w.folder("/work/app"), host_folder}) {
      std::ofstream(folder / (id + ".jsonl"), std::ios::binary) << text;
      World::set_mtime(folder / (id + ".jsonl"), t);
    }
    ++t;
  }
  auto shell = std::make_shared<testing::LocalShell>(host_home, std::map<std::string, std::string>{},
                                                     std::vector<std::string>{"CLAUDE_CONFIG_DIR"});
  auto host = shell_remote_host(shell, "h", nullptr);
  auto here = session_source(platform::WorkspaceRef::local(), nullptr);
  auto there = session_source(platform::WorkspaceRef::remote("h"), host.sessions);
  auto said = [](const std::vector<SessionMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + " " + m.content + " " + m.timestamp.value_or(""));
    return out;
  };
  auto read_both = [&](const std::string& sid) {
    auto local = here->read_session_messages(w.db, "/work/app", sid);
    auto remote = there->read_session_messages(w.db, "/work/app", sid);
    ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? local.error().text().shown() : remote.error().text().shown());
    EXPECT_EQ(said(*remote), said(*local)) << sid;
    EXPECT_FALSE(local->empty()) << sid;
  };
  for (const auto& sid : {one, two, small[0], long_one}) read_both(sid);
  // The pair reads as one conversation from its second transcript.
  const auto shown = said(*there->read_session_messages(w.db, "/work/app", two));
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& m) { return m.rfind("system ── /clear 分界线（会话 2） ──", 0) == 0; }),
            1);
  EXPECT_EQ(shown.front().rfind("human segment one about alpaca", 0), 0u);

  const auto cache = w.dir / "home/.cache/com.quendal.tauri/host-transcripts/h";
  auto kept = copies_of(cache);
  auto copy_named = [&](const std::string& part) {
    std::vector<std::string> found;
    for (const auto& [path, _] : kept)
      if (path.find(part) != std::string::npos) found.push_back(path);
    return found;
  };
  // Read for itself, the long session came whole; read the chain anew with
  // nothing kept and it comes as its head alone.
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
    return k.first.find("/files/-work-app/" + long_one + ".jsonl") != std::string::npos;
  }));
  for (const auto& [path, _] : kept) stdfs::remove(cache / path);
  read_both(one);
  kept = copies_of(cache);
  ASSERT_EQ(copy_named(long_one).size(), 1u) << ::testing::PrintToString(kept);
  EXPECT_NE(copy_named(long_one)[0].find("/heads/-work-app/" + long_one + ".jsonl#"), std::string::npos);
  ASSERT_EQ(copy_named(one).size(), 1u);
  EXPECT_NE(copy_named(one)[0].find("/files/-work-app/" + one + ".jsonl"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache / copy_named(one)[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second read brings nothing over.
  read_both(one);
  EXPECT_EQ(copies_of(cache), kept);
  // A transcript that grew on the host comes over again, alone.
  const std::string grown = slurp(host_folder / (small[1] + ".jsonl"));
  std::ofstream(host_folder / (small[1] + ".jsonl"), std::ios::app | std::ios::binary)
      << grown.substr(grown.rfind('\n', grown.size() - 2) + 1);
  World::set_mtime(host_folder / (small[1] + ".jsonl"), ++t);
  read_both(one);
  auto after = copies_of(cache);
  std::vector<std::string> changed;
  for (const auto& [path, ino] : after)
    if (!kept.count(path) || kept.at(path) != ino) changed.push_back(path);
  EXPECT_EQ(changed.size(), 1u) << ::testing::PrintToString(changed);
  if (!changed.empty()) {
    EXPECT_NE(changed[0].find(small[1]), std::string::npos);
  }
  std::ofstream(w.folder("/work/app") / (small[1] + ".jsonl"), std::ios::binary) << slurp(host_folder / (small[1] + ".jsonl"));
  for (const auto& folder : {w.folder("/work/app"), host_folder}) World::set_mtime(folder / (small[1] + ".jsonl"), t);

  // Discovery offers the same conversations, the chain once; the project's
  // listing and the host's transcript list are this machine's.
  providers::ProviderRegistry reg;
  reg.register_provider(std::make_shared<providers::ClaudeCodeProvider>());
  auto local = local_discovery_body(w.db, reg, std::string("claude-code"));
  auto remote = remote_discovery(w.db, host.sessions.get(), "h", std::string("claude-code"));
  ASSERT_TRUE(local.ok() && remote.ok()) << (remote.ok() ? "" : remote.error().text().shown());
  auto offered = [](const DiscoverResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.candidates)
      out.push_back(c.cli_session_id + " " + c.title.value_or("") + " " + std::to_string(c.message_count));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(offered(*remote), offered(*local));
  EXPECT_EQ(remote->candidates.size(), written.size() - 1);
  auto listed_here = providers::ClaudeCodeProvider().list_sessions("/work/app");
  auto listed_there = host.provider_sessions->list_sessions("claude-code", "/work/app");
  ASSERT_TRUE(listed_here.ok() && listed_there.ok());
  auto rows = [](const std::vector<providers::CliSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
      out.push_back(s.id + " " + s.title.value_or("") + " " + s.created_at + " " + s.updated_at + " " +
                    std::to_string(s.message_count));
    return out;
  };
  EXPECT_EQ(rows(*listed_there), rows(*listed_here));
  // Every project's listing (what list_claude_sessions answers) alike.
  auto all_here = providers::ClaudeCodeProvider().list_sessions("");
  auto all_there = host.provider_sessions->list_sessions("claude-code", "");
  ASSERT_TRUE(all_here.ok() && all_there.ok());
  EXPECT_EQ(rows(*all_there), rows(*all_here));
  EXPECT_EQ(all_here->size(), listed_here->size());
}

// A host's store of two projects: a /clear chain that went on from
// "/work/app" in "/work/app-moved"'s folder, and an unrelated "/work/other"
// (short sessions and a long one). Listing either project of the chain and
// reading either of its transcripts answers as here, and brings over what
// the chain touches, never a transcript of the unrelated project (a real
// store is gigabytes: a project's listing or a read must not copy it all).
TEST(HostTranscriptCopies, AProjectsListingAndReadsBringOnlyWhatTheirChainsTouch) {
  World w;
  const auto host_home = w.dir / "host";
  const auto host_projects = host_home / ".claude/projects";
  lay_out_moved_chain(host_projects);
  lay_out_moved_chain(w.projects);
  std::vector<std::string> others;
  for (int n = 0; n < 4; ++n) {
    std::string id;
    auto text = one_turn_session(n, &id);
    if (n == 3) text = with_line_repeated(text, 2, 160);
    for (const auto& projects : {w.projects, host_projects}) {
      stdfs::create_directories(projects / "-work-other");
      std::ofstream(projects / "-work-other" / (id + ".jsonl"), std::ios::binary) << text;
    }
    others.push_back(id);
  }
  auto shell = std::make_shared<testing::LocalShell>(host_home, std::map<std::string, std::string>{},
                                                     std::vector<std::string>{"CLAUDE_CONFIG_DIR"});
  auto host = shell_remote_host(shell, "h", nullptr);
  auto here = session_source(platform::WorkspaceRef::local(), nullptr);
  auto there = session_source(platform::WorkspaceRef::remote("h"), host.sessions);
  const auto cache = w.dir / "home/.cache/com.quendal.tauri/host-transcripts/h";
  auto unrelated_copies = [&] {
    std::vector<std::string> out;
    for (const auto& [path, _] : copies_of(cache))
      if (path.find("-work-other") != std::string::npos) out.push_back(path);
    return out;
  };
  auto rows = [](const std::vector<providers::CliSession>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
      out.push_back(s.id + " " + s.title.value_or("") + " " + std::to_string(s.message_count) + " " + s.project_path);
    return out;
  };
  auto said = [](const std::vector<SessionMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + " " + m.content);
    return out;
  };
  const std::pair<const char*, const char*> members[] = {{MovedChain::kFirst, MovedChain::kFirstProject},
                                                         {MovedChain::kLast, MovedChain::kLastProject}};
  for (const auto& [id, project] : members) {
    SCOPED_TRACE(project);
    // Each time with nothing kept: what crossed is what this one call asked for.
    std::error_code ec;
    stdfs::remove_all(cache, ec);
    auto listed_here = providers::ClaudeCodeProvider().list_sessions(project);
    auto listed_there = host.provider_sessions->list_sessions("claude-code", project);
    ASSERT_TRUE(listed_here.ok() && listed_there.ok()) << (listed_there.ok() ? "" : listed_there.error().text().shown());
    EXPECT_EQ(rows(*listed_there), rows(*listed_here));
    EXPECT_EQ(unrelated_copies(), std::vector<std::string>{});
    stdfs::remove_all(cache, ec);
    auto read_here = here->read_session_messages(w.db, project, id);
    auto read_there = there->read_session_messages(w.db, project, id);
    ASSERT_TRUE(read_here.ok() && read_there.ok()) << (read_there.ok() ? "" : read_there.error().text().shown());
    const auto shown = said(*read_there);
    EXPECT_EQ(shown, said(*read_here));
    // Both transcripts, each prompt once.
    for (const char* prompt : {"human first words alpha", "human after the clear zebra"})
      EXPECT_EQ(std::count(shown.begin(), shown.end(), prompt), 1) << ::testing::PrintToString(shown);
    EXPECT_EQ(unrelated_copies(), std::vector<std::string>{});
  }
  // The chain is one row, under the project of its newest transcript, with both transcripts' messages.
  const auto moved = providers::ClaudeCodeProvider().list_sessions(MovedChain::kLastProject);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(rows(*moved), std::vector<std::string>{std::string(MovedChain::kLast) + " first words alpha 4 " +
                                                   MovedChain::kLastProject});
  // The unrelated project itself still lists as here.
  auto other_here = providers::ClaudeCodeProvider().list_sessions("/work/other");
  auto other_there = host.provider_sessions->list_sessions("claude-code", "/work/other");
  ASSERT_TRUE(other_here.ok() && other_there.ok());
  EXPECT_EQ(rows(*other_there), rows(*other_here));
  EXPECT_EQ(other_here->size(), others.size());
}

// Transcripts Claude Code wrote in one project folder, each laid into the
// folder of the project it is given (the working directory its lines name
// changed to it, its sub-agents' folder beside it), here and on the host.
struct Placed {
  const char* id;
  const char* project;
};
void lay_out_spread(const World& w, const stdfs::path& host_projects, const std::string& fixture,
                    const std::string& written_in, const std::vector<Placed>& placed) {
  const auto from = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code" / fixture / "projects" /
                    providers::claude::encode_claude_project_dir(written_in);
  for (const auto& p : placed) {
    std::string text = slurp(from / (std::string(p.id) + ".jsonl"));
    const std::string was = "\"cwd\":\"" + written_in + "\"", now = "\"cwd\":\"" + std::string(p.project) + "\"";
    for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at + now.size())) text.replace(at, was.size(), now);
    for (const auto& projects : {w.projects, host_projects}) {
      const auto folder = projects / providers::claude::encode_claude_project_dir(p.project);
      stdfs::create_directories(folder);
      std::ofstream(folder / (std::string(p.id) + ".jsonl"), std::ios::binary) << text;
      std::error_code ec;
      if (stdfs::is_directory(from / p.id, ec))
        stdfs::copy(from / p.id, folder / p.id, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    }
  }
}

// Chains Claude Code wrote, their transcripts spread over project folders
// (over three; the middle one elsewhere; a /clear chain with a fork and a
// /branch, each of its processes' transcripts in another folder): a host
// lists every project, reads and titles every transcript as here.
TEST(HostTranscriptCopies, ChainsSpreadOverFoldersReadAndListAsHere) {
  const std::string C1 = "70c1101c-d1fc-4b54-b597-57dd65bc1573", C2 = "e973a1ee-d919-4150-acc6-c44730a7cc28",
                    C3 = "030db86e-afc2-4bb5-9bdb-613b01d44e72", C4 = "61b1b84f-3420-43e2-ab24-405d0989772d";
  struct Case {
    const char* name;
    const char* fixture;
    const char* written_in;
    std::vector<Placed> placed;
  };
  const Case cases[] = {
      {"over three folders", "chain", "/work/app",
       {{C1.c_str(), "/work/a"}, {C2.c_str(), "/work/b"}, {C3.c_str(), "/work/c"}, {C4.c_str(), "/work/c"}}},
      {"the middle elsewhere", "chain", "/work/app",
       {{C1.c_str(), "/work/a"}, {C2.c_str(), "/work/b"}, {C3.c_str(), "/work/a"}, {C4.c_str(), "/work/a"}}},
      {"a fork and a branch apart", "switched", "/tmp/rev98/d/p/fork",
       {{"df409458-76c1-4e68-8b3d-a58b2ed7a874", "/work/a"},
        {"bb230846-08a6-45bb-bf53-9cbe98edbc8b", "/work/b"},
        {"c56adcef-bacd-4273-ac56-9e3a5e4ac8fa", "/work/c"},
        {"a2445c78-b9af-4c19-af95-e82300806c7b", "/work/a"},
        {"8d79ef12-d64a-452e-a68d-f2f4533b7c7f", "/work/c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto host_home = w.dir / "host";
    lay_out_spread(w, host_home / ".claude/projects", c.fixture, c.written_in, c.placed);
    auto shell = std::make_shared<testing::LocalShell>(host_home, std::map<std::string, std::string>{},
                                                       std::vector<std::string>{"CLAUDE_CONFIG_DIR"});
    auto host = shell_remote_host(shell, "h", nullptr);
    auto here = session_source(platform::WorkspaceRef::local(), nullptr);
    auto there = session_source(platform::WorkspaceRef::remote("h"), host.sessions);
    const auto cache = w.dir / "home/.cache/com.quendal.tauri/host-transcripts/h";
    // This machine's provider as the program starts it (its reader follows the library's chains).
    providers::ProviderRegistry reg;
    auto provider = std::make_shared<providers::ClaudeCodeProvider>();
    reg.register_provider(provider);
    give_provider_clear_chains(w.db, reg);
    const providers::ClaudeCodeProvider& local = *provider;
    std::set<std::string> projects;
    std::size_t rows_here = 0;
    for (const auto& p : c.placed) projects.insert(p.project);
    for (const auto& project : projects) {
      SCOPED_TRACE(project);
      std::error_code ec;
      stdfs::remove_all(cache, ec);
      auto a = local.list_sessions(project);
      auto b = host.provider_sessions->list_sessions("claude-code", project);
      ASSERT_TRUE(a.ok() && b.ok()) << (b.ok() ? "" : b.error().text().shown());
      auto rows = [](const std::vector<providers::CliSession>& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s.id + " " + s.title.value_or("") + " " + std::to_string(s.message_count));
        return out;
      };
      EXPECT_EQ(rows(*b), rows(*a));
      rows_here += a->size();
    }
    // Each chain is listed once, in one of the projects.
    EXPECT_LT(rows_here, c.placed.size());
    for (const auto& p : c.placed) {
      SCOPED_TRACE(p.id);
      std::error_code ec;
      stdfs::remove_all(cache, ec);
      auto a = here->read_session_messages(w.db, p.project, p.id);
      auto b = there->read_session_messages(w.db, p.project, p.id);
      ASSERT_TRUE(a.ok() && b.ok()) << (b.ok() ? "" : b.error().text().shown());
      std::vector<std::string> said_here, said_there;
      for (const auto& m : *a) said_here.push_back(m.role + " " + m.content);
      for (const auto& m : *b) said_there.push_back(m.role + " " + m.content);
      EXPECT_EQ(said_there, said_here);
      EXPECT_FALSE(said_here.empty());
      stdfs::remove_all(cache, ec);
      auto title_here = local.session_title(p.id, p.project);
      auto title_there = host.provider_sessions->session_title("claude-code", p.id, p.project);
      ASSERT_TRUE(title_here.ok() && title_there.ok());
      EXPECT_EQ(*title_there, *title_here);
    }
  }
}

}  // namespace
}  // namespace brinvel::sessions_test
