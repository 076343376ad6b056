// Voice input's rows through the program's command table: the keys leave
// only masked, and the global shortcuts follow `asr.enabled` in the default
// instance while an extra instance stores its settings and holds none.
#include <gtest/gtest.h>

#include "commands/harness.h"
#include "database/settings.h"
#include "platform/app_state.h"
#include "headless/headless_voice.h"
#include "database/setting_rows.h"

namespace brinvel::commands {
namespace {

using testing::describe;
using testing::DispatchHarness;

// Runs voice input's commands through the command table, with a headless keeper of global
// shortcuts in place of the desktop's. `VoiceRows` opens a database in its own temporary folder
// for the instance it is given and puts it and the shortcut keeper into the app's state. The tests
// then call commands in sequence, each relying on what earlier calls stored. After a call they
// read the answer as text, or look past it at the registered keys, the stored setting or the
// windows made.
struct VoiceRows : DispatchHarness {
  std::shared_ptr<shell::HeadlessShortcuts> keys = std::make_shared<shell::HeadlessShortcuts>();
  explicit VoiceRows(std::optional<std::uint32_t> instance) {
    platform::StorageOptions options;
    options.instance = instance;
    auto state = platform::open_app_database(dir.path() / "data", options);
    EXPECT_TRUE(state.ok());
    state.value()->instance = instance;
    app.state().manage(state.value());
    // Managed under the interface's type, while the fixture keeps its own pointer to the headless
    // object, so a test can count the keys that the commands registered.
    app.state().manage<shell::GlobalShortcuts>(keys);
    served = &command_table();
    ready();
  }
  std::string call(const std::string& cmd, Json args = Json::object()) { return describe(dispatch(cmd, std::move(args))); }
};

// Only the switch and the key vary between calls, so a change in the held shortcuts between two
// saves comes from one of these.
Json asr(bool enabled, const std::string& key) {
  return {{"config", {{"enabled", enabled}, {"provider", "dashscope"}, {"apiKey", key}, {"model", ""}, {"region", "beijing"}}}};
}

TEST(VoiceRowsTest, DefaultInstanceFollowsTheSwitchAndMasksTheKey) {
  VoiceRows h(std::nullopt);
  // Without a speech key nothing is grabbed from the desktop, and the answer says why.
  auto no_key = h.call("voice_save_shortcuts", {{"config", {{"normal", {"F1"}}, {"assistant", {"F3"}}}}});
  EXPECT_NE(no_key.find("API Key"), std::string::npos) << no_key;
  // The answer complains of the key, yet the shortcuts are stored: the next call sends none and
  // still ends up holding two, F1 and F3.
  EXPECT_TRUE(h.keys->registered().empty());
  EXPECT_EQ(h.call("asr_save_config", asr(true, "sk-1")), "json null");
  EXPECT_EQ(h.keys->registered().size(), 2u) << "a key with voice input on holds the saved shortcuts";
  EXPECT_EQ(h.call("voice_save_shortcuts", {{"config", {{"normal", {"F1"}}, {"assistant", {"F3"}}}}}), "json []");
  // Saving the same keys again replaces the held ones: two stay registered, not four.
  EXPECT_EQ(h.keys->registered().size(), 2u);
  // Six bullets stand where the key goes, as the interface sends back a key it was only shown
  // masked. The command must take them as "unchanged"; stored literally, they would overwrite
  // `sk-1`.
  EXPECT_EQ(h.call("asr_save_config", asr(false, "\u2022\u2022\u2022\u2022\u2022\u2022")), "json null");
  EXPECT_TRUE(h.keys->registered().empty()) << "switching voice input off releases the shortcuts";
  EXPECT_EQ(h.call("asr_save_config", asr(true, "\u2022\u2022\u2022\u2022\u2022\u2022")), "json null");
  EXPECT_EQ(h.keys->registered().size(), 2u);
  auto read = h.call("asr_get_config");
  EXPECT_EQ(read.find("sk-1"), std::string::npos) << read;
  EXPECT_NE(read.find("\u2022"), std::string::npos) << read;
  // Read straight from the database, since the command's own answer shows the key only masked.
  auto stored = db::get_setting(h.app.state().try_get<platform::AppState>()->db.conn, "asr.apiKey").value();
  EXPECT_EQ(stored, "sk-1") << "the mask sent back kept the stored key";
  // The answer tells whether the window was already there: false for the call that makes it, true
  // for the next.
  EXPECT_EQ(h.call("voice_history_window_show"), "json false");
  auto w = h.app.headless_window("voice-history");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->options().url, "index.html#/voice-history");
  EXPECT_EQ(h.call("voice_history_window_show"), "json true") << "a second press brings the same window back";
  // Made hidden at start, 320 x 80, centred across the primary monitor (2560 x 1440 at scale 2
  // beside a first one), its bottom edge 80 above the monitor's.
  shell::Monitor side, primary;
  side.width = 1920;
  side.height = 1080;
  primary.x = 1920;
  primary.width = 2560;
  primary.height = 1440;
  primary.scale = 2;
  h.app.headless_window("main")->set_monitors({side, primary}, 1);
  EXPECT_EQ(h.call("voice_overlay_show", {{"visible", false}}), "json null");
  auto overlay = h.app.headless_window("voice-overlay");
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(overlay->snapshot().visible) << "hidden until used";
  const auto& o = overlay->options();
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(320.0, 80.0));
  // The position is in scaled units. The primary monitor starts at 1920 / 2 = 960 and is 2560 / 2
  // = 1280 wide, so centring 320 adds (1280 - 320) / 2 = 480. It is 1440 / 2 = 720 high, less the
  // overlay's 80 and the gap of 80.
  EXPECT_EQ(std::make_pair(o.x.value_or(-1), o.y.value_or(-1)), std::make_pair(960.0 + 480.0, 720.0 - 160.0));
  EXPECT_FALSE(o.center);
  EXPECT_FALSE(o.focus) << "the overlay must leave the keyboard with the user's window";
  EXPECT_TRUE(o.ignore_cursor && o.always_on_top && o.skip_taskbar && o.transparent && !o.decorations);
  EXPECT_EQ(h.call("voice_overlay_show", {{"visible", true}}), "json null");
  EXPECT_TRUE(overlay->snapshot().visible);
  EXPECT_EQ(h.call("voice_overlay_show", {{"visible", false}}), "json null");
  EXPECT_FALSE(overlay->snapshot().visible);
  EXPECT_EQ(h.app.headless_window("voice-overlay"), overlay) << "one overlay, made once";
  // `history` is absent too but not reported: the earlier saves left it out and were accepted, so
  // only `assistant` is required.
  EXPECT_EQ(h.call("voice_save_shortcuts", {{"config", {{"normal", {"F1"}}}}}),
            "error invalid args `config` for command `voice_save_shortcuts`: missing field `assistant`");
}

TEST(VoiceRowsTest, ExtraInstanceStoresAndHoldsNothing) {
  VoiceRows h(2u);
  // The settings are accepted, with one notice: the default instance holds the global shortcuts,
  // and a change made here takes effect after that instance next starts.
  EXPECT_EQ(h.call("voice_save_shortcuts", {{"config", {{"normal", {"F5"}}, {"assistant", Json::array()}}}}),
            "json [\"当前为多开实例，全局快捷键由默认实例持有，本实例的修改要在默认实例下次启动后才会生效\"]");
  EXPECT_EQ(h.call("asr_save_config", asr(true, "k")), "json null");
  // The same steps, a key with voice input on, registered two shortcuts in the default instance.
  EXPECT_TRUE(h.keys->registered().empty());
  EXPECT_EQ(h.call("voice_get_shortcuts"), R"(json {"normal":["F5"],"assistant":[],"history":[]})");
  EXPECT_EQ(h.call("voice_history_add",
                   {{"input", {{"raw_text", "a"}, {"polished_text", "b"}, {"source", "inApp"}, {"polish_enabled", false}}}}),
            "json 1");
  // The input named no instance: the command adds it to the row, as the string "2" for the number
  // 2.
  auto listed = h.call("voice_history_list");
  EXPECT_NE(listed.find(R"("instance_id":"2")"), std::string::npos) << listed;
}

}  // namespace
}  // namespace brinvel::commands
