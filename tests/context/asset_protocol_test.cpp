// The asset scope and the asset protocol over a small directory tree made
// per test: allowed and refused paths, symbolic-link escapes, ranges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "context/app_config.h"
#include "context/permissions.h"
#include "context/protocol.h"

namespace brinvel::context {
namespace {

namespace stdfs = std::filesystem;

// Checks which local files the asset protocol hands to a page, and with what status, headers and
// bytes. Each test gets its own temporary tree with a home, and a data and a cache directory
// inside it, and builds the scope from the application's configured patterns over these
// directories. Some tests ask the scope alone whether a path matches. The others send a URL
// through `serve_local_file`, which also weighs the page's origin, the real target of links, the
// file itself and the range asked for.
class AssetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brinvel-asset-XXXXXX";
    // A fatal failure in `SetUp` keeps the test body from running, so no test writes under an
    // empty root.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    data_ = home_ / ".local/share/com.quendal.tauri";
    cache_ = home_ / ".cache/com.quendal.tauri";
    stdfs::create_directories(data_);
    stdfs::create_directories(cache_);
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw when the cleanup fails. Links in the tree are
    // removed themselves, not followed.
    stdfs::remove_all(root_, ec);
  }

  // The order is data, cache, home. All three are paths, so a swap would compile and only show as
  // wrong matches.
  ScopeDirs dirs() const { return {data_, cache_, home_}; }
  // Uses the patterns the application is configured with, so a change to them is felt in these
  // tests.
  AssetScope scope() const { return AssetScope(application_config().asset_scope, dirs()); }

  stdfs::path write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    // The stream is a temporary: it is closed at the end of this statement, so the bytes are in
    // the file before a test asks for it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The whole path is encoded as one component after the host, which lets a name with a space,
  // such as `a b.png`, pass through the URL.
  static std::string url_of(const stdfs::path& p) {
    return "asset://localhost/" + text::percent_encode_component(p.string());
  }
  ProtocolResponse get(const stdfs::path& p, std::optional<std::string_view> range = std::nullopt) {
    return serve_local_file(url_of(p), range, scope(), kAppOrigin);
  }

  stdfs::path root_, home_, data_, cache_;
};

TEST_F(AssetFixture, ScopeAllowsAndRefusesByPattern) {
  struct Case {
    stdfs::path path;
    bool allowed;
  };
  // None of these files is created: `matches` judges the path alone. The near misses mark the
  // edges of the patterns. `instance-2/backgrounds` is allowed but `instance-2/x/backgrounds` is
  // not, so the instance part covers a single directory level; `codex` without its dot is refused.
  const std::vector<Case> cases = {
      {data_ / "backgrounds/a.png", true},
      {data_ / "backgrounds/deep/er/a.png", true},
      {data_ / "instance-2/backgrounds/a.png", true},
      {data_ / "dev/backgrounds/a.png", true},
      {data_ / "dev/instance-7/backgrounds/b.jpg", true},
      {cache_ / "preview-screenshots/x/y/shot.png", true},
      {home_ / ".codex-work/generated_images/i.png", true},
      {home_ / ".codex/generated_images/sub/i.png", true},
      // refused
      {data_ / "sessions.db", false},
      {data_ / ".secret_key", false},
      {home_ / ".codex/config.toml", false},
      {home_ / "codex/generated_images/i.png", false},
      {data_ / "instance-2/sessions.db", false},
      {data_ / "instance-2/x/backgrounds/a.png", false},
      {cache_ / "other/shot.png", false},
      {stdfs::path("/etc/passwd"), false},
      // a path that has not been canonicalised is never judged a match
      {data_ / "backgrounds/../sessions.db", false},
      {stdfs::path("backgrounds/a.png"), false},
  };
  auto s = scope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(s.matches(c.path), c.allowed);
  }
}

TEST_F(AssetFixture, ScopeWithoutADirectoryDropsItsPatterns) {
  AssetScope s(application_config().asset_scope, ScopeDirs{std::nullopt, cache_, std::nullopt});
  // Only the cache directory is known, so one pattern is left. Those that start from the data or
  // home directory are dropped, not expanded without their directory.
  EXPECT_EQ(s.expanded().size(), 1u);
  EXPECT_TRUE(s.matches(cache_ / "preview-screenshots/a.png"));
  EXPECT_FALSE(s.matches(home_ / ".codex/generated_images/i.png"));
}

TEST_F(AssetFixture, ServesAnImageInScopeWithItsType) {
  // 8 bytes of PNG signature and 300 of filler: the body has to come back whole, all 308 bytes.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
  auto p = write(data_ / "instance-2/backgrounds/a b.png", png);
  auto r = get(p);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), kAppOrigin);
}

TEST_F(AssetFixture, RangesAnswerWithThePartAsked) {
  std::string bytes;
  // The letters repeat every 26 bytes, so the parts asked for begin differently: offset 0 at `a`,
  // 100 at `w` (100 % 26 = 22), 990 at `c` and 900 at `q`. A part cut one byte off would not
  // compare equal.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  auto p = write(cache_ / "preview-screenshots/s1/s2/shot.bin", bytes);
  // `start` and `len` cut the expected body out of `bytes`; a null `content_range` means the
  // header must be absent.
  struct Case {
    const char* range;
    int status;
    size_t start, len;
    const char* content_range;
  };
  // The last byte is 999. `-10` means the last ten, from 1000 - 10 = 990; an end of 5000 is cut
  // back to 999, which leaves 100 bytes; of two ranges only the first is answered. A start of 1000
  // is just past the end, hence 416, while `9-2` runs backwards and is ignored.
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=0-0,5-9", 206, 0, 1, "bytes 0-0/1000"},
      // nothing of the file: unsatisfiable
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      // not a byte range: the whole file
      {"items=0-9", 200, 0, 1000, nullptr},
      {"bytes=9-2", 200, 0, 1000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get(p, std::string_view(c.range));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, bytes.substr(c.start, c.len));
    if (c.content_range) EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range);
    else EXPECT_FALSE(r.header("Content-Range").has_value());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), kAppOrigin);
  }
}

TEST_F(AssetFixture, RefusalsCarryTheirStatusAndLogText) {
  write(data_ / "sessions.db", "SQLite format 3");
  write(home_ / ".codex/config.toml", "model = \"x\"");
  // The directory has to exist, so that `missing.png` lacks only the file, and so that the last
  // case can ask for the directory itself.
  stdfs::create_directories(data_ / "backgrounds");
  struct Case {
    std::string url;
    int status;
    std::string log;
  };
  auto in = [&](const stdfs::path& p) { return url_of(p); };
  // The statuses separate the reasons: 403 for a path outside the scope or not valid, 404 for one
  // in scope with no file, 500 for a directory. `backgrounds/../sessions.db` leads to an existing
  // file, but is refused for its form and not resolved first.
  const std::vector<Case> cases = {
      {in(data_ / "sessions.db"), 403, "asset protocol not configured to allow the path: " + (data_ / "sessions.db").string()},
      {in(home_ / ".codex/config.toml"), 403, "asset protocol not configured to allow the path: "},
      {in(data_ / "backgrounds/missing.png"), 404, "File does not exist at path: " + (data_ / "backgrounds/missing.png").string()},
      {in(data_ / "backgrounds/../sessions.db"), 403, "asset protocol path \"" + (data_ / "backgrounds/../sessions.db").string() + "\" is not valid: "},
      {"asset://localhost/" + text::percent_encode_component("relative/a.png"), 403, "is not valid: the path is not absolute"},
      {in(data_ / "backgrounds"), 500, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> lines;
    int sink = log::add_sink([&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
    auto r = serve_local_file(c.url, std::nullopt, scope(), kAppOrigin);
    // The sink writes into `lines` by reference, so it has to go before this round ends, and
    // before the `ASSERT_EQ` below, which can leave the test early.
    log::remove_sink(sink);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), kAppOrigin);
    // One refusal writes one line. The page sees only the status and an empty body; the reason
    // goes to the log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
}

TEST_F(AssetFixture, PagesOfAnotherOriginGetNothing) {
  // The file exists and is in scope, so the origin alone can cause the refusals; the last check
  // serves the same file to the app's own origin.
  auto p = write(data_ / "backgrounds/a.png", "x");
  for (const char* origin : {"http://127.0.0.1:8080", "https://example.com", "null", ""}) {
    SCOPED_TRACE(origin);
    auto r = serve_local_file(url_of(p), std::nullopt, scope(), origin);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(serve_local_file(url_of(p), std::nullopt, scope(), kAppOrigin).status, 200);
}

TEST_F(AssetFixture, SymbolicLinksAreJudgedByWhatTheyReach) {
  write(data_ / "sessions.db", "SQLite format 3\0secret");
  auto bg = data_ / "backgrounds";
  stdfs::create_directories(bg);
  // a link to a file outside the scope, and a linked directory leading out of it
  stdfs::create_symlink(data_ / "sessions.db", bg / "wallpaper.png");
  // Through this link `backgrounds/up/sessions.db` reads like a path below an allowed directory,
  // yet it resolves to `sessions.db` in the data directory.
  stdfs::create_symlink(data_, bg / "up");
  auto r1 = get(bg / "wallpaper.png");
  EXPECT_EQ(r1.status, 403);
  EXPECT_TRUE(r1.body.empty());
  auto r2 = get(bg / "up/sessions.db");
  EXPECT_EQ(r2.status, 403);
  EXPECT_TRUE(r2.body.empty());

  // a link that stays inside the scope is served
  write(bg / "real.png", std::string("\x89PNG\r\n\x1a\n", 8));
  // The link and its target both lie in `backgrounds`, so links as such are not refused.
  stdfs::create_symlink(bg / "real.png", bg / "alias.png");
  auto r3 = get(bg / "alias.png");
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(r3.header("Content-Type").value_or(""), "image/png");
}

TEST_F(AssetFixture, ASymlinkedHomeStillMatchesItsOwnPatterns) {
  // The variables are resolved like the request paths, so a home reached
  // through a link keeps its files in scope.
  auto linked_home = root_ / "linked-home";
  stdfs::create_directory_symlink(home_, linked_home);
  auto linked_data = linked_home / ".local/share/com.quendal.tauri";
  // The scope is given the home by its linked name, while the file is written below the real one.
  // If only the request were resolved, it would read `home/...` against patterns under
  // `linked-home/...` and be refused.
  AssetScope s(application_config().asset_scope, ScopeDirs{linked_data, std::nullopt, linked_home});
  auto p = write(data_ / "backgrounds/a.png", "x");
  auto r = serve_local_file(url_of(linked_data / "backgrounds/a.png"), std::nullopt, s, kAppOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "x");
}

}  // namespace
}  // namespace brinvel::context
