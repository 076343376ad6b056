// Voice input on a real database against stand-in speech and chat services
// on loopback: settings and their sealed keys, recognition, polishing, the
// assistant and voice chat, shortcut parsing and registration, typing through
// the clipboard and the bounded history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "database/secrets.h"
#include "database/settings.h"
#include "proxies/standin_upstream.h"
#include "headless/headless_app.h"
#include "headless/headless_voice.h"
#include "voice/asr.h"
#include "voice/history.h"
#include "voice/inject.h"
#include "voice/polish.h"
#include "voice/settings.h"
#include "voice/shortcuts.h"
#include "database/setting_rows.h"

namespace stdfs = std::filesystem;
using namespace brinvel;
using brinvel::proxies::testing::StandinUpstream;

namespace {

// Owns one scratch directory for as long as the object lives: the constructor creates it and the
// destructor deletes it with all its contents.
struct TempDir {
  stdfs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters inside the buffer it is given, so the template has to
    // be a writable string and not a literal.
    auto t = (stdfs::temp_directory_path() / "voice-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
};

class VoiceDb : public ::testing::Test {
 protected:
  TempDir dir;
  // The key installation is written as a member initialiser so that it runs after the directory
  // exists and before the database opens. Moving this line below db would change that order.
  bool keyed = db::install_master_key(dir.path).ok();
  db::Database db = db::Database::open((dir.path / "sessions.db").string()).value();
  StandinUpstream service;
  // A failed ASSERT in a helper leaves the helper but not the test that called it; the test is
  // marked as failed and runs on.
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::store_setting(db, key, value).ok()); }
  // Reads the stored text without going through the config loaders, which lets a test look at the
  // sealed form of a key.
  std::optional<std::string> raw(const std::string& key) { return db::get_setting_raw(db.conn, key).value(); }
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    // The handler runs after this function has returned, so it captures status, type and body by
    // value. It answers each later request the same way until answer() is called again.
    service.answer = [=](const StandinUpstream::Request&, StandinUpstream::Responder& w) { w.reply(status, type, body); };
  }
  void asr_ready() {
    set("asr.apiKey", "sk-asr");
    set("asr.baseUrl", service.origin());
  }
  // The two slashes after the address and the blanks around the key are deliberate: the polish
  // test expects a clean /v1/chat/completions path, and a key whose leading blank is still there.
  void polish_ready() {
    voice::VoicePolishConfig c;
    c.enabled = true;
    c.base_url = service.origin() + "//";
    c.api_key = " sk-polish ";
    ASSERT_TRUE(voice::save_voice_polish_config(db, c).ok());
  }
  // Builds the smallest chat answer that the tests need, one choice with one message. Going
  // through Json escapes quotes and line breaks in the content.
  static std::string reply_with(const std::string& content) {
    return Json{{"choices", Json::array({Json{{"message", {{"content", content}}}}})}}.dump();
  }
};

// Flattens a result to one string. The "ok: " prefix makes an unexpected success fail the
// comparison and show the value that came back.
std::string failure(const Result<std::string>& r) { return r.ok() ? "ok: " + r.value() : r.error().text().shown(words_for_test()); }

}  // namespace

TEST_F(VoiceDb, AsrSettingsDefaultsAndSealedMaskedKey) {
  auto fresh = voice::load_asr_config(db).value();
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.model, "qwen3-asr-flash");
  EXPECT_EQ(fresh.region, "beijing");
  EXPECT_EQ(failure(voice::asr_transcribe(db, "AA", "audio/wav", std::nullopt)), "参数无效: ASR API Key 未配置");
  // A stored text that is no switch reads as the declared fallback: on.
  for (const char* not_a_switch : {"True", "1", ""}) {
    set("asr.enabled", not_a_switch);
    EXPECT_TRUE(voice::load_asr_config(db).value().enabled) << not_a_switch;
  }
  set("asr.enabled", "false");
  EXPECT_FALSE(voice::load_asr_config(db).value().enabled);
  // No key is stored here either, yet the message is about the switch: the switch is checked
  // before the key.
  EXPECT_EQ(failure(voice::asr_transcribe(db, "AA", "audio/wav", std::nullopt)), "参数无效: ASR 未启用");

  voice::AsrConfig c;
  c.api_key = "sk-secret";
  // An empty model is saved on purpose. Reading it back below gives the default model, so empty
  // means "use the default".
  c.model = "";
  ASSERT_TRUE(voice::save_asr_config(db, c).ok());
  EXPECT_NE(raw("asr.apiKey")->find("enc:"), std::string::npos) << "the key is sealed at rest";
  EXPECT_EQ(voice::load_asr_config(db).value().model, "qwen3-asr-flash");
  // The interface sees the mask; sending it back keeps the stored key.
  EXPECT_EQ(voice::masked_key("sk-secret"), voice::kApiKeyMask);
  c.api_key = std::string(voice::kApiKeyMask);
  ASSERT_TRUE(voice::save_asr_config(db, c).ok());
  EXPECT_EQ(voice::load_asr_config(db).value().api_key, "sk-secret");
  EXPECT_EQ(service.count(), 0u);

  // The region is absent, while the key and the model are present but empty. The error names the
  // region, so an empty string does not count as a missing field.
  auto missing = voice::decode_asr_config(Json{{"enabled", true}, {"provider", "dashscope"}, {"apiKey", ""}, {"model", ""}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "missing field `region`");
}

TEST_F(VoiceDb, AsrRequestShapeAndLanguages) {
  asr_ready();
  set("asr.apiKey", " sk-asr ");
  // Two choices, the first with blanks around its text. The expected result is that first text
  // with its blanks, so recognition neither trims nor joins choices.
  answer(200, Json{{"choices", Json::array({Json{{"message", {{"content", " 你好 "}}}},
                                            Json{{"message", {{"content", "second"}}}}})}}
                  .dump());
  struct Case {
    std::optional<std::string> language;
    Json expected_options;
  };
  // No language, an empty one and exactly "auto" all leave the language option out. The match is
  // case-sensitive: "Auto" is passed on as if it were a language code.
  const Case cases[] = {{std::nullopt, {{"enable_itn", false}}},
                        {"", {{"enable_itn", false}}},
                        {"auto", {{"enable_itn", false}}},
                        {"Auto", {{"enable_itn", false}, {"language", "Auto"}}},
                        {"zh", {{"enable_itn", false}, {"language", "zh"}}}};
  for (const auto& c : cases) {
    EXPECT_EQ(voice::asr_transcribe(db, "UklGRg==", "audio/wav", c.language).value(), " 你好 ");
    auto r = service.last();
    EXPECT_EQ(r.path, "/compatible-mode/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer  sk-asr");  // HTTP drops a value's trailing blanks; the leading ones travel
    auto body = Json::parse(r.body);
    // Whole objects are compared, so a language key that should have been left out fails the test
    // just as a wrong value does.
    EXPECT_EQ(body["extra_body"]["asr_options"], c.expected_options) << c.language.value_or("(none)");
    EXPECT_EQ(body["model"], "qwen3-asr-flash");
    EXPECT_EQ(body["stream"], false);
    // The caller passes bare base64 and a media type; the request joins them into one data URL.
    EXPECT_EQ(body["messages"][0]["content"][0]["input_audio"]["data"], "data:audio/wav;base64,UklGRg==");
  }
  EXPECT_EQ(voice::asr_region_base_url("singapore"), "https://dashscope-intl.aliyuncs.com");
  // Region names match by exact case. The capitalised spelling is not recognised and gets the
  // other host instead of the international one.
  EXPECT_EQ(voice::asr_region_base_url("Singapore"), "https://dashscope.aliyuncs.com");
}

TEST_F(VoiceDb, AsrFailuresReadAsTheirKinds) {
  asr_ready();
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A JSON body with error.message contributes just that message to the failure text, here "bad
  // key". A body that is not JSON, such as "denied", is quoted whole.
  const std::string err401 = R"({"error":{"message":"bad key","code":"x"}})";
  // 401 and 403 share one wording and differ in the number shown. These two and 400 read as
  // invalid parameters, while 429, 500 and an empty choice list carry no such prefix. The last
  // case shows that status 200 alone is not success.
  const Case cases[] = {
      {401, err401, "参数无效: API Key 无效或权限不足（HTTP 401）: bad key"},
      {401, "denied", "参数无效: API Key 无效或权限不足（HTTP 401）: denied"},
      {403, err401, "参数无效: API Key 无效或权限不足（HTTP 403）: bad key"},
      {400, err401, "参数无效: 请求参数错误（HTTP 400）: bad key"},
      {429, "slow", "请求过于频繁（HTTP 429）: slow"},
      {500, "boom", "DashScope 错误（HTTP 500）: boom"},
      {200, R"({"choices":[]})", "DashScope 未返回任何 choice"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(failure(voice::asr_transcribe(db, "AA", "audio/wav", "auto")), c.text);
  }
  answer(200, R"({"choices":[{"message":{"content":null}}]})");
  auto null_content = failure(voice::asr_transcribe(db, "AA", "audio/wav", "auto"));
  // rfind with position 0 is a prefix test. The middle of the message is the parser's own wording,
  // so the test pins just the start and the quoted raw body.
  EXPECT_EQ(null_content.rfind("解析 DashScope 响应失败: ", 0), 0u) << null_content;
  EXPECT_NE(null_content.find(" | 原始: {\"choices\""), std::string::npos);

  voice::AsrConfig c;
  c.api_key = "k";
  // With an empty body there is nothing to quote, so the detail after the colon falls back to
  // "HTTP 404".
  answer(404, "");
  auto tested = voice::asr_test_connection(db, c);
  ASSERT_FALSE(tested.ok());
  EXPECT_EQ(tested.error().text().shown(words_for_test()), "DashScope 错误（HTTP 404）: HTTP 404");
  EXPECT_EQ(service.last().path, "/compatible-mode/v1/models");
  c.api_key = "   ";
  EXPECT_EQ(voice::asr_test_connection(db, c).error().text().shown(words_for_test()), "参数无效: API Key 不能为空");
  // The key is made valid again so that the provider is the one thing left to refuse.
  c.api_key = "k";
  c.provider = "openai";
  EXPECT_EQ(voice::asr_test_connection(db, c).error().text().shown(words_for_test()), "参数无效: 不支持的 ASR 服务商: openai");
}

TEST(VoicePolish, ReasoningIsStripped) {
  // Text up to the last closing tag goes, so "a</think>b</thinking>c" gives "c", even with no
  // opening tag. An opening tag that is not closed is removed alone and the text after it stays.
  // When stripping would leave nothing, as in the sixth case, the trimmed input is returned with
  // its tags.
  const std::pair<std::string, std::string> cases[] = {
      {"<think>plan</think>\n\nanswer", "answer"},
      {"<THINKING>plan\nmore</THINKING>\n\nanswer", "answer"},
      {"reasoning</think>answer", "answer"},
      {"a</think>b</thinking>c", "c"},
      {"<think>answer", "answer"},
      {"  <think>only</think>  ", "<think>only</think>"},
      {"  plain  ", "plain"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(voice::strip_reasoning_tags(raw), want) << raw;
}

TEST(VoicePolish, SkillsAndPrompts) {
  const auto& skills = voice::builtin_voice_skills();
  ASSERT_EQ(skills.size(), 4u);
  // The order matters as well as the ids: the polish test below takes skills 0 and 2 by index and
  // expects the default and the translation prompt.
  const char* ids[] = {"default", "formal", "translate-en", "reply"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(skills[i].id, ids[i]);
  // Counts line breaks plus one, so a prompt that gained a final line break would count one line
  // more.
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(lines(skills[0].system_prompt), 46);
  EXPECT_EQ(lines(skills[1].system_prompt), 37);
  auto term = skills[0].system_prompt.find("\" 📌");
  // This must stop the test, because substr throws when it is given npos as its start.
  ASSERT_NE(term, std::string::npos);
  // 600 bytes from the marker onwards must appear word for word in the second prompt. An edit to
  // that passage in one prompt has to reach the other.
  EXPECT_NE(skills[1].system_prompt.find(skills[0].system_prompt.substr(term, 600)), std::string::npos);
  // Memory made of blanks adds no heading at all; other memory is trimmed before it is appended.
  EXPECT_EQ(voice::voice_polish_system_prompt("P", "   "), "P");
  EXPECT_EQ(voice::voice_polish_system_prompt("P", "  word "), "P\n\n用户偏好/记忆（请在结果中遵守）：\nword");
  EXPECT_EQ(lines(voice::kAssistantPrompt), 14);
}

TEST_F(VoiceDb, PolishRequestsAndFailures) {
  auto fresh = voice::load_voice_polish_config(db).value();
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.model, "deepseek-chat");
  EXPECT_EQ(failure(voice::voice_polish_text(db, "x")), "参数无效: AI 润色未启用");
  // The message list is empty too, but the switch is reported first. The same call further down,
  // with polishing on, complains about the messages.
  EXPECT_EQ(failure(voice::voice_chat(db, {})), "参数无效: AI 润色未启用");
  polish_ready();
  EXPECT_NE(raw("voicePolish.apiKey")->find("enc:"), std::string::npos);

  answer(200, reply_with("<think>x</think>\n\n 整理好了 "));
  EXPECT_EQ(voice::voice_polish_text(db, "嗯 整理").value(), "整理好了");
  auto r = service.last();
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("Authorization"), "Bearer  sk-polish");
  auto body = Json::parse(r.body);
  // Counting the fields catches an additional one, which the checks on single fields would let
  // through.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["stream"], false);
  // polish_ready() chooses no skill, so the request carries the prompt of the first built-in one.
  EXPECT_EQ(body["messages"][0]["content"], voice::builtin_voice_skills()[0].system_prompt);
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "嗯 整理"}}));

  set("voicePolish.skillId", "translate-en");
  set("voicePolish.userMemory", " 简短 ");
  // Skill and memory were changed through the database alone, so this call shows that the settings
  // are read again for each request.
  ASSERT_TRUE(voice::voice_polish_text(db, "t").ok());
  EXPECT_EQ(Json::parse(service.last().body)["messages"][0]["content"],
            voice::builtin_voice_skills()[2].system_prompt + "\n\n用户偏好/记忆（请在结果中遵守）：\n简短");
  set("voicePolish.skillId", "Default");
  // Skill ids are compared by exact case, and an unknown id is an error instead of a fallback to
  // the default skill.
  EXPECT_EQ(failure(voice::voice_polish_text(db, "t")), "未找到内置技能");

  // The stored skill id is still the unknown one, yet the assistant runs: it does not depend on
  // the chosen skill. With a context present, both parts are trimmed and put under their headings.
  ASSERT_TRUE(voice::voice_assistant_run(db, "  翻译 ", "  上下文 ").ok());
  EXPECT_EQ(Json::parse(service.last().body)["messages"][1]["content"], "【指令】\n翻译\n\n【上下文】\n上下文");
  // A blank context drops both headings, and the instruction then travels untouched, blanks
  // included.
  ASSERT_TRUE(voice::voice_assistant_run(db, "  只有指令 ", "   ").ok());
  EXPECT_EQ(Json::parse(service.last().body)["messages"][1]["content"], "  只有指令 ");
  EXPECT_EQ(failure(voice::voice_chat(db, {})), "参数无效: messages 不能为空");
  EXPECT_EQ(voice::voice_chat(db, {{"user", "hi"}, {"assistant", "yo"}, {"user", "再说"}}).value(), "整理好了");
  // Three turns in and three messages out: chat adds no system prompt of its own, unlike polishing
  // and the assistant.
  EXPECT_EQ(Json::parse(service.last().body)["messages"].size(), 3u);

  struct Case {
    int status;
    std::string body, type, text;
  };
  // The message is taken from error.message when it exists; an error that is a plain string, or an
  // HTML page, is quoted whole. 299 counts as success, so that case fails later, at the missing
  // content. Null content is treated like an absent one.
  const Case cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "application/json", "润色失败 [401 Unauthorized]: bad key"},
      {502, "<html>gw</html>", "text/html", "润色失败 [502 Bad Gateway]: <html>gw</html>"},
      {429, R"({"error":"plain"})", "application/json", R"(润色失败 [429 Too Many Requests]: {"error":"plain"})"},
      {299, "{}", "application/json", "响应缺少 content 字段: {}"},
      {200, R"({"choices":[]})", "application/json", R"(响应缺少 content 字段: {"choices":[]})"},
      {200, R"({"choices":[{"message":{"content":null}}]})", "application/json",
       R"(响应缺少 content 字段: {"choices":[{"message":{"content":null}}]})"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.type);
    EXPECT_EQ(failure(voice::voice_chat(db, {{"user", "q"}})), c.text);
  }
  answer(200, "not json", "text/plain");
  auto bad = failure(voice::voice_chat(db, {{"user", "q"}}));
  EXPECT_EQ(bad.rfind("响应非 JSON: ", 0), 0u);
  EXPECT_NE(bad.find(" (raw: not json)"), std::string::npos);

  // A base URL that ends in v1 gets a second one.
  voice::VoicePolishConfig test;
  test.base_url = service.origin() + "/v1/";
  test.api_key = std::string(voice::kApiKeyMask);
  answer(200, reply_with("ok"));
  ASSERT_TRUE(voice::voice_test_polish_connection(db, test).ok());
  EXPECT_EQ(service.last().path, "/v1/v1/chat/completions");
  EXPECT_EQ(service.last().header("Authorization"), "Bearer  sk-polish") << "the mask stands for the stored key";
  EXPECT_EQ(Json::parse(service.last().body)["messages"][1]["content"], "ok");
  // A key is never sent in the clear to another machine.
  test.base_url = "http://192.0.2.1";
  auto refused = voice::voice_test_polish_connection(db, test);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("请求失败: ", 0), 0u);
}

TEST(VoiceShortcuts, ParsingTable) {
  // Writes a parsed chord as modifier letters, a colon and the key code: "ctrl+shift+h" becomes
  // "CS:KeyH" and a lone "f12" becomes ":F12". A failure becomes its error text, so one table
  // covers both.
  auto code = [](const std::string& t) {
    auto r = voice::parse_voice_shortcut(t);
    if (!r.ok()) return r.error().text().shown(words_for_test());
    auto c = r.value();
    return std::string(c.control ? "C" : "") + (c.shift ? "S" : "") + (c.alt ? "A" : "") + (c.super ? "M" : "") +
           ":" + c.code;
  };
  // One or two digits after F are read as a number and then range-checked, so "F00" is reported as
  // F0. Three digits, as in "F100", make an unknown key instead. Unknown modifiers are echoed in
  // lower case, unknown keys as typed. "Ctrl++A" has an empty modifier between its plus signs.
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+shift+h", "CS:KeyH"},
      {"CTRL + SHIFT + h", "CS:KeyH"},
      {"Control+Shift+H", "CS:KeyH"},
      {"Ctrl+Shift+esc", "参数无效: 未知按键: esc"},
      {"f12", ":F12"},
      {"F25", "参数无效: F25 超出范围"},
      {"F00", "参数无效: F0 超出范围"},
      {"F100", "参数无效: 未知按键: F100"},
      {"Fn+A", "参数无效: 未知修饰键: fn"},
      {"Cmd+K", "M:KeyK"},
      {"Win+K", "M:KeyK"},
      {"Option+Space", "A:Space"},
      {"Ctrl++A", "参数无效: 未知修饰键: "},
      {"  ", "参数无效: 空快捷键"},
      {"Ctrl+ShiftLeft", "C:ShiftLeft"},
      {"7", ":Digit7"},
      {"`", ":Backquote"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(code(text), want) << text;
  EXPECT_TRUE(voice::is_bare_modifier(" MetaLeft "));
  EXPECT_FALSE(voice::is_bare_modifier("Ctrl+ShiftLeft"));
}

TEST_F(VoiceDb, ShortcutsLoadRegisterAndEmit) {
  set("voice.shortcut.assistant", "  Alt+Space  ");
  set("voice.shortcut.normal", "F1");
  auto c = voice::load_voice_shortcuts(db).value();
  // Plain text that is not a JSON list is accepted as a single shortcut and trimmed.
  EXPECT_EQ(c.assistant, std::vector<std::string>{"Alt+Space"});
  // For the normal shortcut, a stored plain "F1" loads as both F1 and F2, while the assistant's
  // single chord above stays alone.
  EXPECT_EQ(c.normal, (std::vector<std::string>{"F1", "F2"}));
  set("voice.shortcut.assistant", "[]");
  // An empty JSON list is a real choice: it means no shortcut and does not bring the defaults
  // back.
  EXPECT_TRUE(voice::load_voice_shortcuts(db).value().assistant.empty());

  shell::HeadlessApp app;
  shell::HeadlessShortcuts keys;
  // A fresh account: no speech key. F1-F4 and Ctrl+Shift+H stay with the
  // desktop's programs; a key with the switch off, or the switch with a blank
  // key, holds nothing either.
  // The warnings are words for a person: read as the test reads failure words.
  auto registered = [&](const voice::VoiceShortcutConfig& config) {
    std::vector<std::string> words;
    for (const auto& w : voice::register_voice_shortcuts(app, keys, config, db)) words.push_back(w.shown(words_for_test()));
    return words;
  };
  auto fresh = registered(voice::VoiceShortcutConfig{});
  EXPECT_TRUE(keys.registered().empty());
  EXPECT_EQ(fresh, std::vector<std::string>{
                       "语音识别还没有 API Key，全局语音快捷键未注册（在「设置 → 语音输入」填写后会自动注册）"});
  for (const auto& [enabled, key] : std::vector<std::pair<std::string, std::string>>{{"true", "  "}, {"false", "sk-asr"}}) {
    set("asr.enabled", enabled);
    set("asr.apiKey", key);
    EXPECT_EQ(registered(voice::VoiceShortcutConfig{}).size(), 1u);
    EXPECT_TRUE(keys.registered().empty()) << enabled << " / '" << key << "'";
  }
  set("asr.enabled", "true");
  set("asr.apiKey", "sk-asr");
  auto warnings = registered(voice::VoiceShortcutConfig{});
  EXPECT_TRUE(warnings.empty());
  // The five are F1 to F4 and Ctrl+Shift+H, all from the default config.
  EXPECT_EQ(keys.registered().size(), 5u);
  shell::KeyChord f1{.code = "F1"}, f4{.code = "F4"}, history{.control = true, .shift = true, .code = "KeyH"};
  keys.press(f1, true);
  keys.press(f1, false);
  // F4 is pressed and not released, so the expected events hold a start for the assistant without
  // a stop.
  keys.press(f4, true);
  keys.press(history, true);
  // Letting go of the history chord emits nothing. Five key changes therefore give four events.
  keys.press(history, false);
  std::vector<std::pair<std::string, Json>> seen;
  for (const auto& e : app.events()) seen.emplace_back(e.event, e.payload);
  const std::vector<std::pair<std::string, Json>> want = {{"voice:global-hotkey", "start"},
                                                          {"voice:global-hotkey", "stop"},
                                                          {"voice:global-assistant-hotkey", "start"},
                                                          {"voice:open-history", nullptr}};
  EXPECT_EQ(seen, want);

  // The first F5 registers, the blank entry is skipped without a word, and ShiftLeft, the second
  // F5 and "Nope+A" each give one warning. One bad entry does not stop the ones after it.
  voice::VoiceShortcutConfig mixed{{"F5", " ", "ShiftLeft", "F5"}, {"Nope+A"}, {}};
  warnings = registered(mixed);
  EXPECT_EQ(warnings, (std::vector<std::string>{"ShiftLeft 是裸修饰键，Windows 不会触发事件，已跳过注册",
                                                "F5 注册失败: 快捷键已被占用",
                                                "Nope+A 解析失败: 参数无效: 未知修饰键: nope"}));
  EXPECT_EQ(keys.registered().size(), 1u) << "registration starts by releasing everything";

  set("asr.enabled", "false");
  warnings = registered(mixed);
  // With the switch off, one warning replaces those for single keys, and the F5 held from the
  // previous call is released.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "语音功能已关闭，全局语音快捷键未注册（在「设置 → 语音输入」启用后会自动恢复）");
  EXPECT_TRUE(keys.registered().empty());
}

namespace {

// A keyboard in memory over the workspace's memory clipboard: Ctrl+V notes
// what it pasted, Ctrl+C copies the selection; a key can be made to fail.
struct MemoryKeys : shell::DesktopInput {
  std::shared_ptr<workspace::MemoryClipboard> clip = std::make_shared<workspace::MemoryClipboard>();
  std::mutex mu;
  std::vector<std::string> keys;
  bool fail_tap = false;
  std::optional<std::string> selection;  // what Ctrl+C copies
  std::string simulator_name() const override { return "xdo"; }
  shell::ShellStatus open_keyboard() override { return ok_unit(); }
  shell::ShellStatus control(bool down) override {
    std::lock_guard l(mu);
    keys.push_back(down ? "ctrl-down" : "ctrl-up");
    return ok_unit();
  }
  shell::ShellStatus tap_character(char c) override {
    std::lock_guard l(mu);
    // Returns before the key is noted, so a failed tap leaves no trace in keys.
    if (fail_tap) return err(std::string("no key"));
    // The clipboard is read at the moment of the tap. "v=T" therefore proves that the text was
    // already in place when the paste happened.
    auto held = now();
    keys.push_back(std::string(1, c) + (held ? "=" + *held : ""));
    if (c == 'c' && selection) (void)clip->set_text(*selection);
    return ok_unit();
  }
  std::optional<std::string> now() {
    auto r = clip->read_text();
    return r.ok() ? std::optional<std::string>(r.value()) : std::nullopt;
  }
  // An empty clipboard: a new one, which holds nothing yet.
  void empty() { clip = std::make_shared<workspace::MemoryClipboard>(); }
};

// Waits cut to a few milliseconds for the tests. The longest is 30 ms, and settle() has to outlast
// it.
const voice::InjectTiming kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                 std::chrono::milliseconds(30)};

// Waits 150 ms, five times the longest wait in kQuick, so that a delayed restore is done before
// the clipboard is checked. Raise it if those waits grow.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

}  // namespace

TEST(VoiceInject, PastesAndRestoresTheClipboard) {
  MemoryKeys d;
  // Empty text succeeds without pressing a key.
  ASSERT_TRUE(voice::voice_inject_text(d.clip, d, "", kQuick).ok());
  EXPECT_TRUE(d.keys.empty());

  ASSERT_TRUE(d.clip->set_text("A").ok());
  ASSERT_TRUE(voice::voice_inject_text(d.clip, d, "T", kQuick).ok());
  // The clipboard goes from "A" to "T" for the paste, and back to "A" once settle() has passed.
  EXPECT_EQ(d.keys, (std::vector<std::string>{"ctrl-down", "v=T", "ctrl-up"}));
  settle();
  EXPECT_EQ(d.now(), "A");

  // The paste fails: Control is released and the user's text still comes back.
  d.keys.clear();
  d.fail_tap = true;
  auto failed = voice::voice_inject_text(d.clip, d, "T2", kQuick);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()), "模拟 V 失败: no key");
  // Control must come up even after a failed tap, or it would stay held down for whatever the user
  // types next.
  EXPECT_EQ(d.keys, (std::vector<std::string>{"ctrl-down", "ctrl-up"}));
  settle();
  EXPECT_EQ(d.now(), "A");

  // No text before: the dictated text stays.
  d.fail_tap = false;
  d.empty();
  ASSERT_TRUE(voice::voice_inject_text(d.clip, d, "T3", kQuick).ok());
  settle();
  EXPECT_EQ(d.now(), "T3");

  // Without a desktop the keys fail by name, and the clipboard is put back.
  shell::HeadlessDesktopInput none;
  ASSERT_TRUE(d.clip->set_text("kept").ok());
  EXPECT_EQ(voice::voice_inject_text(d.clip, none, "T4", kQuick).error().text().shown(words_for_test()), "xdo 初始化失败: 没有图形桌面");
  settle();
  EXPECT_EQ(d.now(), "kept");
}

TEST(VoiceInject, GrabReadsTheSelection) {
  MemoryKeys d;
  ASSERT_TRUE(d.clip->set_text("old").ok());
  d.selection = "S";
  EXPECT_EQ(voice::voice_grab_selection(d.clip, d, kQuick).value(), "S");
  settle();
  EXPECT_EQ(d.now(), "old");
  d.selection.reset();
  // With nothing selected, Ctrl+C leaves the clipboard alone, so the grab returns the text that
  // was already there.
  EXPECT_EQ(voice::voice_grab_selection(d.clip, d, kQuick).value(), "old");
  d.empty();
  // No selection and no earlier text is an empty success, not an error.
  EXPECT_EQ(voice::voice_grab_selection(d.clip, d, kQuick).value(), "");
  shell::HeadlessDesktopInput none;
  EXPECT_EQ(voice::voice_grab_selection(d.clip, none, kQuick).error().text().shown(words_for_test()), "xdo 初始化失败: 没有图形桌面");
}

TEST_F(VoiceDb, HistoryIsBoundedAndListed) {
  // Values outside the range fall back to 100 and are not clamped to the nearest limit: 5001 gives
  // 100, not 5000. A leading blank is enough to make a number unreadable.
  for (auto [setting, want] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {"3", 3}, {"5000", 5000}, {"0", 100}, {"-5", 100}, {"5001", 100}, {" 50", 100}, {"abc", 100}})
    EXPECT_EQ(voice::keep_count(db::read_setting(db::SettingPairs{{"voiceHistory.keepCount", setting}},
                                                 voice::kHistoryKeepCount)),
              want)
        << setting;

  voice::CreateVoiceHistoryInput in{"  ", " ", "inApp", std::nullopt, false};
  // Raw and polished text are both blank, so the call succeeds but stores no entry. The next entry
  // has just a polished text, and that is enough.
  EXPECT_FALSE(voice::voice_history_add(db, in, std::nullopt).value());
  in = {"", "polished", "global", "default", true};
  auto first = voice::voice_history_add(db, in, 2).value();
  ASSERT_TRUE(first);
  set("voiceHistory.keepCount", "3");
  set("voiceHistory.enabled", "False");
  // "False" with a capital is not the off switch, so these three are stored. With a limit of 3
  // they push out the first entry.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(voice::voice_history_add(db, {"r" + std::to_string(i), "p", "inApp", std::nullopt, false}, std::nullopt).value());
  auto list = voice::voice_history_list(db, std::nullopt).value();
  ASSERT_EQ(list.size(), 3u);
  // The list runs from newest to oldest.
  EXPECT_EQ(list[0]["raw_text"], "r2");
  EXPECT_TRUE(list[0]["instance_id"].is_null());
  EXPECT_FALSE(voice::voice_history_delete(db, *first).value()) << "pruned";
  EXPECT_EQ(voice::voice_history_list(db, 1).value().size(), 1u);

  set("voiceHistory.keepCount", "10");
  in = {"r", "p", "global", "default", true};
  auto kept = voice::voice_history_add(db, in, 2).value();
  // A limit of 0 still returns at least one entry; otherwise there would be no element to index.
  auto newest = voice::voice_history_list(db, 0).value()[0];
  // The instance was given as the number 2 and is listed as text.
  EXPECT_EQ(newest["instance_id"], "2");
  EXPECT_EQ(newest["polish_enabled"], true);
  EXPECT_EQ(newest["skill_id"], "default");
  set("voiceHistory.enabled", "false");
  EXPECT_FALSE(voice::voice_history_add(db, in, std::nullopt).value());
  // Deleting and clearing still work while recording is off.
  EXPECT_TRUE(voice::voice_history_delete(db, *kept).value());
  // Four entries were stored and one was just deleted, which leaves r0, r1 and r2.
  EXPECT_EQ(voice::voice_history_clear(db).value(), 3);
  EXPECT_EQ(voice::voice_history_clear(db).value(), 0);
}
