// The web-view snapshot as the core sees it: the label checked first, the
// shell's reply awaited with a limit, a dropped reply told apart, the crop
// sizes, and the file written only from a good picture.
#include "desktop/webview_snapshot.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "headless/headless_app.h"
#include "mcp_tool/tool.h"

namespace brinvel::desktoptest {
namespace {

using desktop::SnapshotRect;

// Answers each capture the way the test says, on a thread of its own as the
// shell's main thread would.
struct ScriptedSnapshotter : desktop::WebviewSnapshotter {
  // Png and Error answer from another thread, Drop destroys the reply unanswered, Never keeps it
  // alive unanswered, and RefusePost fails before a capture is under way.
  enum class Mode { Png, Error, Drop, Never, RefusePost };
  Mode mode = Mode::Png;
  // Counts refused posts too, so 0 proves that the caller stopped before posting.
  int posts = 0;
  std::optional<SnapshotRect> last_rect;
  std::optional<desktop::SnapshotRegion> last_region;
  std::vector<Reply> kept;  // Never: the reply stays unanswered
  // Records the request before looking at the mode, then returns at once; an answer comes later
  // through the reply.
  Status<> post_capture(const std::string&, std::optional<SnapshotRect> rect, desktop::SnapshotRegion region,
                        Reply reply) override {
    ++posts;
    last_rect = rect;
    last_region = region;
    if (mode == Mode::RefusePost) return err("the event loop has ended");
    if (mode == Mode::Never) {
      // Destroying the reply here would look like a dropped one, so it is stored to make the
      // caller run into its time limit.
      kept.push_back(std::move(reply));
      return ok_unit();
    }
    // The mode is copied and the reply moved in, so the detached thread never touches this object,
    // which a test may change or destroy meanwhile.
    std::thread([mode = mode, reply = std::move(reply)]() mutable {
      if (mode == Mode::Png) reply(std::string("\x89PNG-bytes", 10));
      if (mode == Mode::Error) reply(err("WebKitGTK 截图失败: page crashed"));
      // Drop: the reply goes away unanswered with this thread.
    }).detach();
    return ok_unit();
  }
};

// The test keeps a shared pointer to the snapshotter that the app uses, so it can change the mode
// between captures. "embed-1" is the only window, and any other label is unknown.
struct SnapshotFixture : ::testing::Test {
  shell::HeadlessApp app;
  std::shared_ptr<ScriptedSnapshotter> snap = std::make_shared<ScriptedSnapshotter>();
  testing::TempDir dir;
  void SetUp() override {
    shell::WindowOptions o;
    o.label = "embed-1";
    ASSERT_TRUE(app.create_window(o).ok());
    // Registered under the interface type, named explicitly, because the shared pointer's own type
    // is the derived one.
    app.state().manage<desktop::WebviewSnapshotter>(snap);
  }
};

TEST_F(SnapshotFixture, RepliesAndFailures) {
  struct Case {
    ScriptedSnapshotter::Mode mode;
    std::string label;
    std::string expected_error;  // empty: the PNG comes back
    int posts;
  };
  using M = ScriptedSnapshotter::Mode;
  // The unknown label expects 0 posts, since it must be refused before the shell is asked. The
  // Never case takes the full one-second limit, which also appears in its message, and leaves
  // behind the reply used after the loop.
  const std::vector<Case> cases = {
      {M::Png, "embed-1", "", 1},
      {M::Png, "embed-404", "[notfound] 预览目标不存在: embed-404", 0},
      {M::Error, "embed-1", "[error] WebKitGTK 截图失败: page crashed", 1},
      {M::Drop, "embed-1", "[error] 截图任务未返回结果（webview 可能已销毁）", 1},
      {M::Never, "embed-1", "[error] 截图超时（1s）—— 页面主线程可能被卡住", 1},
      {M::RefusePost, "embed-1", "[error] 向主线程派发截图任务失败: the event loop has ended", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_error);
    snap->mode = c.mode;
    // One snapshotter serves all the cases, so the count starts again for each.
    snap->posts = 0;
    auto r = desktop::capture_webview_snapshot(app, c.label, SnapshotRect{1, 2, 3, 4}, std::chrono::seconds(1));
    EXPECT_EQ(snap->posts, c.posts);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, std::string("\x89PNG-bytes", 10));
      ASSERT_TRUE(snap->last_rect);
      EXPECT_EQ(snap->last_rect->height, 4);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(mcp_tool::failure_text(r.error()).shown(words_for_test()), c.expected_error);
    }
  }
  // A reply after the caller gave up goes nowhere.
  ASSERT_FALSE(snap->kept.empty());
  // The capture has already returned, so whatever the reply writes to must not live in that
  // finished call.
  snap->kept.front()(std::string("late"));
  // The area shown is the default; the whole document is asked for by name.
  EXPECT_EQ(snap->last_region, desktop::SnapshotRegion::Visible);
  // The loop ended in RefusePost, which would refuse this capture too.
  snap->mode = ScriptedSnapshotter::Mode::Png;
  ASSERT_TRUE(desktop::capture_webview_snapshot(app, "embed-1", std::nullopt, std::chrono::seconds(1),
                                                desktop::SnapshotRegion::FullDocument)
                  .ok());
  EXPECT_EQ(snap->last_region, desktop::SnapshotRegion::FullDocument);
}

TEST_F(SnapshotFixture, TheFileIsWrittenOnlyFromAGoodPicture) {
  // The "shots" directory doesn't exist yet, so saving has to create it.
  auto path = dir.path() / "shots" / "tab.png";
  ASSERT_TRUE(desktop::save_webview_snapshot(app, "embed-1", std::nullopt, path).ok());
  EXPECT_EQ(*fs::read_file(path), std::string("\x89PNG-bytes", 10));
  snap->mode = ScriptedSnapshotter::Mode::Error;
  // The earlier picture must survive a failed capture, so the file may not be opened for writing
  // before the new bytes have arrived.
  auto failed = desktop::save_webview_snapshot(app, "embed-1", std::nullopt, path);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*fs::read_file(path), std::string("\x89PNG-bytes", 10));
}

// The window exists but no snapshotter is registered, so the label check passes and the failure is
// reported as one of posting.
TEST(Snapshot, WithoutAWindowShellTheAnswerSaysSo) {
  shell::HeadlessApp app;
  shell::WindowOptions o;
  o.label = "main";
  ASSERT_TRUE(app.create_window(o).ok());
  auto r = desktop::capture_webview_snapshot(app, "main", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(mcp_tool::failure_text(r.error()).shown(words_for_test()).rfind("[error] 向主线程派发截图任务失败: ", 0) == 0) << mcp_tool::failure_text(r.error()).shown(words_for_test());
}

TEST(Snapshot, CropSizesInDevicePixels) {
  struct Case {
    SnapshotRect rect;
    double sx, sy;
    std::optional<std::pair<int, int>> size;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sizes are multiplied by the scale and rounded with halves going up: 0.2 × 2 = 0.4 gives 0 and
  // is refused, 0.25 × 2 = 0.5 gives 1, and 2.5 gives 3. A scale of zero or below counts as 1. NaN
  // and negative widths are refused, and 1e12 is capped at the largest int. The rectangle's
  // position has no effect on the size.
  const std::vector<Case> cases = {
      {{10, 20, 100, 50}, 2, 2, std::make_pair(200, 100)},
      {{0, 0, 0.2, 10}, 2, 2, std::nullopt},
      {{0, 0, 0.25, 10}, 2, 2, std::make_pair(1, 20)},
      {{0, 0, 2.5, 1.5}, 1, 1, std::make_pair(3, 2)},
      {{0, 0, 10, 10}, 0, -1, std::make_pair(10, 10)},
      {{0, 0, nan, 10}, 1, 1, std::nullopt},
      {{0, 0, 1e12, 3}, 1, 1, std::make_pair(2147483647, 3)},
      {{0, 0, -5, 3}, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = desktop::snapshot_crop_size(c.rect, c.sx, c.sy);
    if (!c.size) {
      ASSERT_FALSE(r.ok()) << c.rect.width;
      EXPECT_EQ(mcp_tool::failure_text(r.error()).shown(words_for_test()), "[error] 裁剪区域尺寸为 0");
    } else {
      ASSERT_TRUE(r.ok()) << c.rect.width;
      EXPECT_EQ(r->first, c.size->first);
      EXPECT_EQ(r->second, c.size->second);
    }
  }
}

}  // namespace
}  // namespace brinvel::desktoptest
