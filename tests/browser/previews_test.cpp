// Link previews against a loopback site (redirects, meta refresh, the byte
// cap) and window backgrounds in a scratch data directory (presets, copies,
// Base64, the folder guard, the listing order).
#include "browser/url_preview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/http_server.h"
#include "base/testing.h"
#include "browser/backgrounds.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;
namespace stdfs = std::filesystem;

TEST(UrlPreview, FieldsFollowDocumentOrderAndLimits) {
  std::string long_title(250, 'T');
  // The first description holds nothing but spaces, so the next one in the document supplies the
  // value. The Twitter title stands before both the Open Graph one and the 250-character title
  // element, and position decides.
  std::string html = R"(<html><head>
<meta property="og:description" content="  "><meta name="description" content="Second &amp;lt; better">
<meta name="twitter:title" content="Twitter first"><META property="og:title" content="OG later">
<meta property="og:image" content="img/a.png"><link rel="Shortcut Icon" href="/fav.png">
<title>)" + long_title + "</title></head></html>";
  // The page sits in /dir/, which tells the two kinds of reference apart: "img/a.png" resolves to
  // /dir/img/a.png, while "/fav.png" starts again at the root.
  auto p = extract_url_preview("https://h.example/dir/page.html", html);
  EXPECT_EQ(p.title, "Twitter first");
  EXPECT_EQ(p.description, "Second < better");  // "&amp;" first, so a doubly escaped "<" ends as "<"
  EXPECT_EQ(p.image, "https://h.example/dir/img/a.png");
  EXPECT_EQ(p.favicon, "https://h.example/fav.png");
  EXPECT_EQ(p.siteName, std::nullopt);

  // Of the 250 letters 200 stay and the ellipsis comes on top of them. With no icon link, the
  // favicon falls back to /favicon.ico on the page's host.
  auto bare = extract_url_preview("https://h.example/x", "<title>" + long_title + "</title>");
  EXPECT_EQ(bare.title, std::string(200, 'T') + "…");
  EXPECT_EQ(bare.favicon, "https://h.example/favicon.ico");
  auto data = extract_url_preview("https://h.example/", R"(<meta property="og:image" content="data:image/png;base64,AA">)");
  EXPECT_EQ(data.image, "data:image/png;base64,AA");
}

TEST(UrlPreview, MetaRefreshOnlyToTheWeb) {
  const char* base = "https://h.example/a/b.html";
  EXPECT_EQ(meta_refresh_target(base, R"(<meta http-equiv="REFRESH" content="0; url='/next.html'">)"),
            "https://h.example/next.html");
  // These targets are absolute and carry their own scheme, so resolving against the base would
  // leave them unchanged; the result has to be no target at all.
  for (const char* target : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"})
    EXPECT_EQ(meta_refresh_target(base, std::string(R"(<meta http-equiv="refresh" content="0;URL=)") + target + "\">"),
              std::nullopt)
        << target;
}

// A loopback site: "/" redirects to "/page", which refreshes to "/final";
// "/huge" announces nothing and sends more than the cap.
struct Site : ::testing::Test {
  std::unique_ptr<http_server::Server> server;
  std::string base;
  void SetUp() override {
    // The handler captures nothing, so it does not depend on the fixture's members, which are
    // filled in only after the server has started.
    auto started = http_server::Server::start({}, [](const http_server::Request& r, http_server::Responder& out) {
      if (r.path == "/") {
        out.reply(302, "text/html", "", {{"Location", "/page"}});
      } else if (r.path == "/page") {
        out.reply(200, "text/html", R"(<meta http-equiv="refresh" content="0; url=/final"><title>first</title>)");
      } else if (r.path == "/final") {
        // Points back to "/page" on purpose: following a second refresh would leave "/final"
        // again, and the differing titles show which page was parsed.
        out.reply(200, "text/html", R"(<meta http-equiv="refresh" content="0; url=/page"><title>final</title>)");
      } else if (r.path == "/huge") {
        // Sent in chunks, so no length is announced: only the cap stops it.
        if (!out.begin_stream(200, {{"Content-Type", "text/html"}})) return;
        // The title goes out ahead of the filler, so it lies within the part that is read before
        // the cap.
        if (!out.write("<title>big</title>")) return;
        std::string chunk(64 * 1024, 'x');
        // Whole 64 KiB chunks go out until the filler alone reaches at least the cap plus 256 KiB.
        // A failed write ends the handler early, without end().
        for (size_t sent = 0; sent < kPreviewByteCap + chunk.size() * 4; sent += chunk.size())
          if (!out.write(chunk)) return;
        out.end();
      } else {
        out.reply(404, "text/html", "<title>missing</title>");
      }
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // server or an empty base.
    ASSERT_TRUE(started.ok()) << started.error().text().shown(words_for_test());
    server = std::move(started).value();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
};

TEST_F(Site, RedirectsAndOneRefreshHop) {
  // The spaces around the address must be trimmed. The path is "/" by 302 to "/page", then by meta
  // refresh to "/final"; the HTTP redirect does not use up the one refresh hop.
  auto p = fetch_url_preview("  " + base + "/  ");
  ASSERT_TRUE(p.ok()) << p.error().text().shown(words_for_test());
  EXPECT_EQ(p->url, base + "/final");
  EXPECT_EQ(p->title, "final");  // the second page's own refresh is not followed
  auto missing = fetch_url_preview(base + "/nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->title, "missing");  // the status is not looked at
  // Going over the cap is no error: the preview is built from what had arrived by then.
  auto huge = fetch_url_preview(base + "/huge");
  ASSERT_TRUE(huge.ok()) << huge.error().text().shown(words_for_test());
  EXPECT_EQ(huge->title, "big");
  EXPECT_EQ(fetch_url_preview("HTTPS://h.example/").error().text().shown(words_for_test()), "仅支持 http/https 链接");
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the system's own wording after it open.
  EXPECT_EQ(fetch_url_preview("http://127.0.0.1:1/").error().text().shown(words_for_test()).rfind("请求失败: ", 0), 0u);
}

struct Backgrounds : ::testing::Test {
  testing::TempDir tmp;
  // Tests plant files here directly, so this must name the folder the background functions use. A
  // stream does not create directories: the folder has to exist first, through
  // background_images_dir or an applied preset.
  stdfs::path dir() const { return tmp.path() / "backgrounds"; }
};

TEST_F(Backgrounds, PresetsCopiesAndData) {
  auto a = apply_background_preset(tmp.path(), "warm-dawn");
  ASSERT_TRUE(a.ok()) << a.error().text().shown(words_for_test());
  // An older version of the same preset is replaced; applying twice keeps one file.
  std::ofstream(dir() / "preset_warm-dawn-00000000.jpg") << "old";
  // The planted file differs from the real one only in the ending of its name, so the second call
  // must remove it and still return the first call's path.
  auto b = apply_background_preset(tmp.path(), "warm-dawn");
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(stdfs::exists(dir() / "preset_warm-dawn-00000000.jpg"));
  EXPECT_EQ(apply_background_preset(tmp.path(), "nope").error().text().shown(words_for_test()), "未知的预设背景: nope");

  auto png = set_background_image_from_data(tmp.path(), "data:image/png;base64,iVBORw0KGgo=", "PNG");
  ASSERT_TRUE(png.ok()) << png.error().text().shown(words_for_test());
  EXPECT_EQ(stdfs::path(*png).extension(), ".png");
  // Each refusal has a single cause: here the data is valid Base64 and the format is wrong, in the
  // next line the format is right and the data is not Base64.
  EXPECT_EQ(set_background_image_from_data(tmp.path(), "AA==", "svg").error().text().shown(words_for_test()), "不支持的图片格式: svg");
  EXPECT_EQ(set_background_image_from_data(tmp.path(), "***", "png").error().text().shown(words_for_test()).rfind("图片数据解析失败: ", 0), 0u);
  auto read = read_background_image_base64(tmp.path(), *png);
  EXPECT_EQ(*read, "data:image/png;base64,iVBORw0KGgo=");

  std::ofstream(tmp.path() / "pic.WEBP") << "w";
  // The source lies outside the backgrounds folder, and its upper-case extension comes out in
  // lower case on the copy.
  auto copy = set_background_image(tmp.path(), (tmp.path() / "pic.WEBP").string());
  ASSERT_TRUE(copy.ok()) << copy.error().text().shown(words_for_test());
  EXPECT_EQ(stdfs::path(*copy).extension(), ".webp");
  std::ofstream(tmp.path() / "pic.svg") << "s";
  EXPECT_EQ(set_background_image(tmp.path(), (tmp.path() / "pic.svg").string()).error().text().shown(words_for_test()),
            "不支持的图片格式: svg（支持 png/jpg/webp/gif/bmp/avif）");
  // Clearing removes the preset, the decoded PNG and the WebP copy together, not just the latest
  // image.
  ASSERT_TRUE(clear_background_image(tmp.path()).ok());
  EXPECT_TRUE(list_background_images(tmp.path())->empty());
}

TEST_F(Backgrounds, TheGuardKeepsToTheFolder) {
  // Creates the folder; without it create_symlink below would throw.
  ASSERT_TRUE(background_images_dir(tmp.path()).ok());
  std::ofstream(tmp.path() / "sessions.db") << "secret";
  stdfs::create_symlink(tmp.path() / "sessions.db", dir() / "link.png");
  // Both paths begin with the folder's own path, so comparing text would let them through. One
  // climbs out with "..", the other is a link inside the folder whose target lies outside; the
  // guard has to resolve both.
  for (auto path : {(dir() / ".." / "sessions.db").string(), (dir() / "link.png").string()}) {
    EXPECT_EQ(read_background_image_base64(tmp.path(), path).error().text().shown(words_for_test()), "只能操作应用数据目录内的背景图") << path;
    EXPECT_EQ(delete_background_image(tmp.path(), path).error().text().shown(words_for_test()), "只能操作应用数据目录内的背景图") << path;
  }
  // The refused deletes must not have reached the link's target.
  EXPECT_TRUE(stdfs::exists(tmp.path() / "sessions.db"));
  // A path inside the folder passes the guard and fails later, with a different message, because
  // the file is missing.
  EXPECT_EQ(read_background_image_base64(tmp.path(), (dir() / "none.png").string()).error().text().shown(words_for_test()).rfind("图片不存在: ", 0), 0u);
  // A blank path is named as such, never as the system's "Invalid argument".
  for (const char* blank : {"", "  "})
    EXPECT_EQ(read_background_image_base64(tmp.path(), blank).error().text().shown(words_for_test()), "没有给出图片的路径") << blank;
}

TEST_F(Backgrounds, NewestFirstByTheNumberInTheName) {
  ASSERT_TRUE(background_images_dir(tmp.path()).ok());
  std::ofstream(dir() / "bg_12.png") << "a";
  std::ofstream(dir() / "bg_13.png") << "b";
  std::ofstream(dir() / "wallpaper.PNG") << "c";  // by its modification time: now, far above 13 ms
  auto list = list_background_images(tmp.path());
  // Expected order by key: the current time in milliseconds, then 13, then 12. Names without a
  // number are therefore ranked on the same scale as numbered ones.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(stdfs::path((*list)[0]).filename(), "wallpaper.PNG");
  EXPECT_EQ(stdfs::path((*list)[1]).filename(), "bg_13.png");
  EXPECT_EQ(stdfs::path((*list)[2]).filename(), "bg_12.png");
  // The media type is found despite the upper-case extension; only the start is compared, since
  // the encoded content follows.
  EXPECT_EQ(read_background_image_base64(tmp.path(), (dir() / "wallpaper.PNG").string())->rfind("data:image/png;", 0), 0u);
  // FNV-1a of nothing is its offset basis, cbf29ce484222325: its halves folded.
  EXPECT_EQ(preset_fingerprint(""), "4fd0bfc1");
}

}  // namespace
}  // namespace brinvel::browsertest
