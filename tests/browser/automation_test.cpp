// Page automation on the headless shell: scripts are composed from the
// shipped page scripts with their arguments as literals, and the page's
// answers are shaped into the tools' results and failure texts. A stand-in
// page answers each evaluation as the real page's report would; what the
// scripts do in a real page is tested in the window test.
#include "browser/automation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <unistd.h>
#include <regex>
#include <set>
#include <thread>

#include "base/http_server.h"
#include "base/testing.h"
#include "browser/cookies.h"
#include "browser/devices.h"
#include "browser/downloads.h"
#include "browser/page_answers.h"
#include "browser/page_keys.h"
#include "browser/monitor.h"
#include "browser/page_reports.h"
#include "browser/recording.h"
#include "browser/uploads.h"
#include "browser/tabs.h"
#include "mcp_tool/tool.h"
#include "platform/app_state.h"
#include "platform/settings_store.h"
#include "sessions/records.h"
#include "headless/child_views.h"
#include "headless/headless_app.h"
#include "browser/setting_decls.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

// Numbers are spliced into script text in plain decimal digits, with no exponent at either end of
// the range: 1e21 is written out as a 1 with 21 zeros and 1e-7 as 0.0000001. Whole values carry no
// fraction, and minus zero loses its sign.
TEST(AutomationText, NumbersInScripts) {
  const std::pair<double, const char*> cases[] = {
      {100, "100"}, {12.5, "12.5"}, {0.1, "0.1"}, {-3, "-3"}, {-0.0, "0"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(js_number(v), want) << v;
}

// An absent text and an empty one stay distinguishable in this form, since a present text is
// wrapped and quoted. Quotes, backslashes and newlines inside it are escaped. The not-found
// message of browser_scroll_body shows its selector in the same form.
TEST(AutomationText, DebugFormOfOptionalTexts) {
  EXPECT_EQ(debug_opt(std::nullopt), "None");
  EXPECT_EQ(debug_opt(std::string("#a")), "Some(\"#a\")");
  EXPECT_EQ(debug_opt(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
}

// Modifier names and named keys are matched without regard to case, and spaces around the parts
// are ignored. A letter keeps the case it was typed in, so "A" without Shift has key A and no
// modifiers, while both cases share code KeyA and key code 65. The edit operation is worked out
// from the parsed combination, not from the text.
TEST(AutomationText, KeyCombinations) {
  struct Case {
    const char* combo;
    const char* key;  // nullptr: unrecognised
    const char* code;
    // The modifiers are a sum in which Alt counts 1, Ctrl 2, Meta 4 and Shift 8. So ctrl+shift
    // gives 10, Control + Alt + Meta gives 7, and cmd is another word for Meta.
    int key_code, modifiers;
    // A character is inserted when no modifier but Shift is held; Ctrl+A therefore edits nothing.
    // Backspace and Delete edit only when pressed alone, which is why shift+Backspace has "none"
    // although its key and code are the same as without Shift.
    const char* op;
  };
  const Case cases[] = {
      {"ctrl+shift+Tab", "Tab", "Tab", 9, 10, "none"},
      {"a", "a", "KeyA", 65, 0, "insert"},
      {"A", "A", "KeyA", 65, 0, "insert"},
      {"Shift+A", "A", "KeyA", 65, 8, "insert"},
      {"shift+a", "a", "KeyA", 65, 8, "insert"},
      {"Ctrl+A", "A", "KeyA", 65, 2, "none"},
      {" Control + Alt + Meta + 7 ", "7", "Digit7", 55, 7, "none"},
      {"space", " ", "Space", 32, 0, "insert"},
      {"Backspace", "Backspace", "Backspace", 8, 0, "backspace"},
      {"del", "Delete", "Delete", 46, 0, "delete"},
      {"shift+Backspace", "Backspace", "Backspace", 8, 8, "none"},
      {"Return", "Enter", "Enter", 13, 0, "none"},
      {"cmd+up", "ArrowUp", "ArrowUp", 38, 4, "none"},
      {"ESC", "Escape", "Escape", 27, 0, "none"},
      {" + ", nullptr, "", 0, 0, ""},
      {"ctrl+", nullptr, "", 0, 0, ""},
      {".", nullptr, "", 0, 0, ""},
      {"\xC3\xA9", nullptr, "", 0, 0, ""},
      {"hyper+a", nullptr, "", 0, 0, ""},
      {"F5", nullptr, "", 0, 0, ""},
  };
  for (auto& c : cases) {
    auto k = parse_key_combo(c.combo);
    // A null key marks a combination that must be refused: one with no key after the plus, a
    // character that is neither an ASCII letter nor a digit, an unknown modifier, or a named key
    // outside the supported set. The loop moves on here because there is no parsed value to look
    // into.
    if (!c.key) {
      EXPECT_FALSE(k) << c.combo;
      continue;
    }
    ASSERT_TRUE(k) << c.combo;
    EXPECT_EQ(k->key, c.key) << c.combo;
    EXPECT_EQ(k->code, c.code) << c.combo;
    EXPECT_EQ(k->key_code, c.key_code) << c.combo;
    EXPECT_EQ(k->modifiers, c.modifiers) << c.combo;
    EXPECT_EQ(key_edit_op(*k), c.op) << c.combo;
  }
}

// The first loop proves that each name leads to a script of some substance; the bound of 20 bytes
// only tells a script from an empty text. An unknown name gives an empty text and no error, so a
// misspelt name would not announce itself in any other way.
TEST(AutomationText, ScriptsAreShippedAndFilledInOnePass) {
  for (auto name : {"assert", "click_center", "extract", "extract_table", "highlight", "hover",
                    "list_frames", "press_key", "scroll_to", "scroll_to_bottom", "scroll_to_element", "select",
                    "snapshot", "synthetic_click", "tap", "type", "wait_visible"})
    EXPECT_GT(page_script(name).size(), 20u) << name;
  EXPECT_TRUE(page_script("nothing").empty());
  // A value holding a placeholder's name is not substituted again.
  EXPECT_EQ(fill_script("f(__A__,__B__)", {{"A", "'__B__'"}, {"B", "2"}}), "f('__B__',2)");
  // The first argument is a JavaScript expression for the element, not a selector, and it lands as
  // it stands after "var el=". The coordinates are written as js_number writes them: 10 without a
  // fraction and 12.5 with one.
  auto click = build_synthetic_click_script("document.elementFromPoint(10,12.5)", 10, 12.5);
  EXPECT_NE(click.find("var el=document.elementFromPoint(10,12.5);"), std::string::npos);
  EXPECT_NE(click.find("clientX:10,clientY:12.5,button:0"), std::string::npos);
  // The placeholders are written between double underscores, so finding none left in the script
  // means that each of them was filled.
  EXPECT_EQ(click.find("__"), std::string::npos);
}

// An answer read by its record, as the record writes it back, or the
// failure the tool gives (`browser_x` stands for the tool).
template <class Answer>
std::string answer_read(const char* json) {
  // Success and failure both come back as one text, so a table row can compare either in the same
  // way. Writing the record out again also shows what decoding did to the answer: numbers declared
  // as f64 gain a fraction, and an optional key that arrived as null is left out.
  auto a = page_answer<Answer>(Json::parse(json), "browser_x");
  if (!a.ok()) return a.error().text().shown(words_for_test());
  return mcp_tool::item_json(*a).dump();
}

TEST(PageAnswers, DecodedByTheirRecordsOrTheToolsFailure) {
  using namespace page_answers;
  struct Case {
    // A pointer to one instance of answer_read picks the record type for the row, which lets a
    // single table cover answers of different types.
    std::string (*read)(const char*);
    const char* answer;
    std::string want;
  };
  // The failure names the tool, the page script and the record whose declaration was not met, so a
  // mismatch can be traced to both sides of the contract. The rows for TapAnswer share this
  // beginning and differ in the reason that follows. An undeclared key is reported ahead of a
  // missing one: an answer with "touched" in place of "touch" is refused for the former.
  const std::string tap = "browser_x: 页面脚本 tap.js 的回答不合 TapAnswer 的声明: ";
  const Case cases[] = {
      // well-formed
      {answer_read<TapAnswer>, R"({"tag":"div","touch":true})", R"({"tag":"div","touch":true})"},
      {answer_read<CentreAnswer>, R"({"x":1,"y":2.5,"dx":0,"dy":-3})", R"({"x":1.0,"y":2.5,"dx":0.0,"dy":-3.0})"},
      {answer_read<AssertAnswer>, R"({"type":"count","selector":null,"pass":true,"expected":2,"actual":2})",
       R"({"type":"count","pass":true,"expected":2,"actual":2})"},
      {answer_read<ExtractAnswer>, R"({"rows":{"a":null}})", R"({"rows":{"a":null}})"},
      // what a page's script threw may hold a NUL: it reads as U+FFFD, the answer still counts
      {answer_read<AssertAnswer>, R"({"type":"exists","selector":"h1","pass":false,"error":"bad\u0000thing"})",
       "{\"type\":\"exists\",\"selector\":\"h1\",\"pass\":false,\"error\":\"bad\xEF\xBF\xBDthing\"}"},
      {answer_read<TypeAnswer>, R"({"ok":false,"reason":"元素不是输入框"})", R"({"ok":false,"reason":"元素不是输入框"})"},
      {answer_read<SnapshotAnswer>, R"({"page":{"title":"t"},"elements":7,"cut":false,"shut":[]})",
       R"({"page":{"title":"t"},"elements":7,"cut":false,"shut":[]})"},
      // a key missing, or the whole answer missing
      {answer_read<TapAnswer>, R"({"tag":"div"})", tap + "missing field `touch`"},
      {answer_read<AssertAnswer>, R"({"type":"exists","selector":"h1"})",
       "browser_x: 页面脚本 assert.js 的回答不合 AssertAnswer 的声明: missing field `pass`"},
      {answer_read<ExtractAnswer>, R"({"total":3})",
       "browser_x: 页面脚本 extract.js 的回答不合 ExtractAnswer 的声明: missing field `rows`"},
      {answer_read<KeyAnswer>, "null", "browser_x: 页面脚本 press_key.js 的回答不合 KeyAnswer 的声明: missing field `tag`"},
      // a key renamed on the page's side
      {answer_read<TapAnswer>, R"({"tag":"div","touched":true})", tap + "unknown field `touched`; the fields are `tag`, `touch`"},
      // a value of another type
      {answer_read<TapAnswer>, R"({"tag":"div","touch":"yes"})", tap + "invalid type: string \"yes\", expected a boolean (field `touch`)"},
      {answer_read<HoverAnswer>, R"({"x":"1","y":2})",
       "browser_x: 页面脚本 hover.js 的回答不合 HoverAnswer 的声明: invalid type: string \"1\", expected f64 (field `x`)"},
      {answer_read<ExtractAnswer>, R"({"rows":[],"total":-1})",
       "browser_x: 页面脚本 extract.js 的回答不合 ExtractAnswer 的声明: invalid value: integer `-1`, expected u64 (field `total`)"},
      {answer_read<SnapshotAnswer>, "[1]",
       "browser_x: 页面脚本 snapshot.js 的回答不合 SnapshotAnswer 的声明: invalid type: sequence, expected struct SnapshotAnswer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.answer), c.want) << c.answer;
}

// How long a stand-in waits for what the code under test is about to do: a
// hang's bound only, since each wait ends as soon as the views record it.
constexpr std::chrono::minutes kStandInHang{5};

// A stand-in page: answers the next evaluations of a tab with the given
// payloads, in order, as each is sent, and keeps the scripts it was sent.
struct Page {
  // The order of these fields matters because Automation::run fills them by position: the views,
  // the label and the payloads, then empty values for the rest. The views are held by reference
  // and must outlive the thread.
  shell::HeadlessChildViews& views;
  std::string label;
  std::vector<std::string> payloads;
  // The answering thread appends here under the mutex. Automation::run copies the list after join,
  // when no other thread can touch it, and so takes no lock.
  std::vector<std::string> seen;
  std::mutex mu;
  std::thread th;
  void start() {
    // The count is taken on the calling thread, before the new one starts. Read inside the thread,
    // it could already include the first script of the operation under test; that script would
    // then be skipped and left without an answer.
    size_t from = views.view(label)->scripts.size();
    th = std::thread([this, from] {
      size_t next = from;
      size_t answered = 0;
      // The thread ends as soon as the payloads are used up, so their number has to match the
      // evaluations the operation makes. With one too few, the last evaluation gets no answer from
      // here; with one too many, join waits until the hang bound runs out.
      while (answered < payloads.size()) {
        if (!views.wait(label, [&](const auto& v) { return v.scripts.size() > next; }, kStandInHang)) return;
        std::string s = views.view(label)->scripts[next++];
        std::smatch m;
        static const std::regex id(R"(var __bid='(d\d+)')");
        // An evaluation that expects an answer carries an id such as d12 in its text, and the
        // report must quote it. Scripts without one, such as the plain reload sent by
        // browser_set_device_body, are passed over and use up no payload.
        if (!std::regex_search(s, m, id)) continue;
        {
          std::lock_guard lk(mu);
          seen.push_back(s);
        }
        (void)embed_driver_report(label, m[1].str(), payloads[answered++]);
      }
    });
  }
  void join() { th.join(); }
};

// The views are a reference into the state that the app holds, so the app has to be declared
// first: members are built in the order they are declared and destroyed in the reverse order.
struct Automation : ::testing::Test {
  shell::HeadlessApp app;
  shell::HeadlessChildViews& views = static_cast<shell::HeadlessChildViews&>(*app.state().try_get<shell::ChildViews>());
  void SetUp() override {
    // The tab and panel records are reached by label alone, without an app, and so outlast any one
    // test. Since these tests share the label embed-a, dialog answers or devices left by an
    // earlier one would otherwise show up here. The host window is made before the view that names
    // it as its host.
    reset_browser_tabs_for_tests();
    reset_panel_records_for_tests();
    shell::WindowOptions o;
    o.label = kHostWindow;
    ASSERT_TRUE(app.create_window(o).ok());
    shell::ChildViewOptions v;
    v.host = kHostWindow;
    v.label = "embed-a";
    ASSERT_TRUE(views.add(v).ok());
  }
  // Builds the report of an evaluation that succeeded. The argument goes in as raw JSON text, so
  // value("null") means that the script returned null, and a string has to bring its own quotes.
  static std::string value(const std::string& json) { return R"({"ok":true,"value":)" + json + "}"; }
  // Runs `op` while the stand-in page answers `payloads`; the scripts it saw land in `seen`.
  template <class F>
  auto run(std::vector<std::string> payloads, F op, std::vector<std::string>* seen = nullptr) {
    Page page{views, "embed-a", std::move(payloads), {}, {}, {}};
    page.start();
    auto r = op();
    page.join();
    if (seen) *seen = page.seen;
    return r;
  }
};

TEST_F(Automation, ClickCentresThenClicksTheSameSelector) {
  std::vector<std::string> seen;
  // Two evaluations make one click: the first brings the element into place and reports its
  // centre, the second sends the events to that point. The second script below must therefore
  // carry 40.5 and 0, which it can only know from the first answer.
  auto r = run({value(R"({"x":40.5,"y":0,"dx":0,"dy":0})"), value(R"({"tag":"button"})")},
               [&] { return browser_click_body(app, "embed-a", "button[name='it\\'s']"); }, &seen);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->dump(), R"({"method":"synthetic","ok":true,"selector":"button[name='it\\'s']","trusted":false,"x":40.5,"y":0.0})");
  ASSERT_EQ(seen.size(), 2u);
  // Both look the element up the same way, shadow roots included.
  EXPECT_NE(seen[0].find(element_lookup("'button[name=\\'it\\\\\\'s\\']'")), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(element_lookup("'button[name=\\'it\\\\\\'s\\']'")), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("clientX:40.5,clientY:0,"), std::string::npos);

  // The element was there for the first script and gone by the second. That ends with the same
  // not-found words as a selector that matched nothing at once, where a single payload is enough
  // because no click is attempted.
  auto gone = run({value(R"({"x":1,"y":2,"dx":0,"dy":0})"), value("null")}, [&] { return browser_click_body(app, "embed-a", "#x"); });
  EXPECT_EQ(mcp_tool::failure_text(gone.error()).shown(words_for_test()), "[notfound] 未找到元素: #x");
  auto none = run({value("null")}, [&] { return browser_click_body(app, "embed-a", "#y"); });
  EXPECT_EQ(mcp_tool::failure_text(none.error()).shown(words_for_test()), "[notfound] 未找到元素: #y");
  // A centre the page wrote under other keys is not read as (0, 0): the
  // click stops there, naming the tool, before anything is clicked.
  size_t before = views.view("embed-a")->scripts.size();
  auto odd = run({value(R"({"x":40.5,"y":"?","dx":0,"dy":0})")}, [&] { return browser_click_body(app, "embed-a", "#z"); });
  EXPECT_EQ(mcp_tool::failure_text(odd.error()).shown(words_for_test()),
            "[error] browser_click: 页面脚本 click_center.js 的回答不合 CentreAnswer 的声明: invalid type: string \"?\", expected f64 (field `y`)");
  // One more script than before means that the centring ran and the click did not.
  EXPECT_EQ(views.view("embed-a")->scripts.size(), before + 1);
}

TEST_F(Automation, ClickAtAndTapCarryTheHitAndTheirRoad) {
  // The first answer describes what lies at the point and the second reports the click. They are
  // kept apart in the result: "hit" holds the first answer whole, while "tag" comes from the
  // click.
  auto at = run({value(R"({"tag":"a","text":"Home"})"), value(R"({"tag":"a"})")},
                [&] { return browser_click_at_body(app, "embed-a", 10, 20.25); });
  ASSERT_TRUE(at.ok()) << at.error().text().shown(words_for_test());
  EXPECT_EQ(at->dump(),
            R"({"hit":{"tag":"a","text":"Home"},"method":"synthetic","ok":true,"tag":"a","trusted":false,"x":10.0,"y":20.25})");
  // Two payloads are needed even outside the viewport: finding nothing in the first look does not
  // stop the click script from running, and it is the null from the click that makes this a
  // not-found failure. The tap below shows the other side, as it succeeds with a null hit.
  auto outside = run({value("null"), value("null")}, [&] { return browser_click_at_body(app, "embed-a", -5, 9999); });
  EXPECT_EQ(mcp_tool::failure_text(outside.error()).shown(words_for_test()), "[notfound] (-5, 9999) 处没有元素（坐标是否超出视口?）");

  auto touch = run({value("null"), value(R"({"tag":"div","touch":true})")}, [&] { return browser_tap_body(app, "embed-a", 3, 4); });
  ASSERT_TRUE(touch.ok()) << touch.error().text().shown(words_for_test());
  EXPECT_EQ((*touch)["method"], "synthetic-touch");
  EXPECT_TRUE((*touch)["hit"].is_null());
  // No touch events in the page: the tap ends as a click at the point.
  auto fallback = run({value(R"({"tag":"div","text":""})"), value(R"({"tag":"div","touch":false})"), value(R"({"tag":"div"})")},
                      [&] { return browser_tap_body(app, "embed-a", 3, 4); });
  ASSERT_TRUE(fallback.ok()) << fallback.error().text().shown(words_for_test());
  EXPECT_EQ((*fallback)["method"], "synthetic");
  EXPECT_EQ((*fallback)["hit"]["tag"], "div");
  auto nothing = run({value("null"), value("null")}, [&] { return browser_tap_body(app, "embed-a", 1.5, 2); });
  EXPECT_EQ(mcp_tool::failure_text(nothing.error()).shown(words_for_test()), "[notfound] (1.5, 2) 处没有元素");
}

TEST_F(Automation, TypingAndKeys) {
  auto typed = run({value(R"({"ok":true,"tag":"input"})")}, [&] { return browser_type_body(app, "embed-a", "#u", "x'\n"); });
  ASSERT_TRUE(typed.ok()) << typed.error().text().shown(words_for_test());
  EXPECT_EQ(typed->dump(), R"({"method":"synthetic","ok":true,"selector":"#u","trusted":false})");
  // A refusal by the page is an ordinary answer with ok false, and its reason is passed on in the
  // failure. A missing reason is allowed and gets a general phrase, so the page may leave it out
  // without breaking the record.
  auto div = run({value(R"({"ok":false,"reason":"元素不是输入框"})")}, [&] { return browser_type_body(app, "embed-a", "div", "x"); });
  EXPECT_EQ(mcp_tool::failure_text(div.error()).shown(words_for_test()), "[error] 无法输入到 div: 元素不是输入框");
  auto unsaid = run({value(R"({"ok":false})")}, [&] { return browser_type_body(app, "embed-a", "div", "x"); });
  EXPECT_EQ(mcp_tool::failure_text(unsaid.error()).shown(words_for_test()), "[error] 无法输入到 div: 未知原因");
  // An answer of another shape is the tool's failure, not a refusal without a reason.
  auto odd = run({value(R"({"ok":1})")}, [&] { return browser_type_body(app, "embed-a", "div", "x"); });
  EXPECT_EQ(mcp_tool::failure_text(odd.error()).shown(words_for_test()),
            "[error] browser_type: 页面脚本 type.js 的回答不合 TypeAnswer 的声明: invalid type: integer `1`, expected a boolean (field `ok`)");

  std::vector<std::string> seen;
  // The combination is parsed once and feeds both sides: Shift sets only the shiftKey flag in the
  // script, and the insert operation is reported as editOp. The result repeats the key as the
  // caller wrote it, not in its parsed form.
  auto key = run({value(R"({"tag":"input","edited":true})")}, [&] { return browser_press_key_body(app, "embed-a", "shift+a"); }, &seen);
  ASSERT_TRUE(key.ok()) << key.error().text().shown(words_for_test());
  EXPECT_EQ(key->dump(),
            R"({"editOp":"insert","edited":true,"key":"shift+a","method":"synthetic","ok":true,"target":"input","textInserted":true,"trusted":false})");
  EXPECT_NE(seen[0].find("keyCode:65,which:65"), std::string::npos);
  EXPECT_NE(seen[0].find("altKey:false,ctrlKey:false,metaKey:false,shiftKey:true"), std::string::npos);

  size_t before = views.view("embed-a")->scripts.size();
  EXPECT_EQ(mcp_tool::failure_text(browser_press_key_body(app, "embed-a", "ctrl+").error()).shown(words_for_test()),
            "[error] 无法识别的按键: ctrl+（支持 Enter/Tab/Escape/Arrow*/Home/End/单字符 + Ctrl/Shift/Alt/Meta 组合）");
  EXPECT_EQ(views.view("embed-a")->scripts.size(), before);  // nothing reached the page
  // Null here means that the page had no element to receive the key, and the tool has its own
  // words for that. Read directly as a KeyAnswer, the same null would be reported as a missing
  // field, as the PageAnswers table shows, so this case has to be caught before the decoding.
  auto bare = run({value("null")}, [&] { return browser_press_key_body(app, "embed-a", "Enter"); });
  EXPECT_EQ(mcp_tool::failure_text(bare.error()).shown(words_for_test()), "[error] 页面没有可接收按键的元素");
}

TEST_F(Automation, ScrollSelectAndWait) {
  std::vector<std::string> seen;
  // All targets are given at once to show which of them counts: a selector, the bottom of the page
  // and the coordinates 1 and 2. The next call gives none of them, and the page is then scrolled
  // to its origin.
  auto both = run({value("true")}, [&] { return browser_scroll_body(app, "embed-a", std::string("#f"), true, 1, 2); }, &seen);
  ASSERT_TRUE(both.ok());
  EXPECT_NE(seen[0].find("scrollIntoView"), std::string::npos);  // the selector wins over toBottom
  auto origin = run({value("true")}, [&] { return browser_scroll_body(app, "embed-a", std::nullopt, false, std::nullopt, std::nullopt); }, &seen);
  EXPECT_NE(seen[0].find("window.scrollTo(0,0)"), std::string::npos);
  auto missing = run({value("false")}, [&] { return browser_scroll_body(app, "embed-a", std::string("#\"q\""), false, {}, {}); });
  EXPECT_EQ(mcp_tool::failure_text(missing.error()).shown(words_for_test()), "[notfound] 滚动目标未找到: selector=Some(\"#\\\"q\\\"\")");

  auto chose = run({value("true")}, [&] { return browser_select_body(app, "embed-a", "select", "b"); });
  EXPECT_EQ(chose->dump(), R"({"ok":true,"selector":"select","value":"b"})");
  // The page answers a bare false for a select that is absent and for a value it does not offer.
  // The failure therefore names both possibilities and repeats the selector and the value.
  auto refused = run({value("false")}, [&] { return browser_select_body(app, "embed-a", "select", "zz"); });
  EXPECT_EQ(mcp_tool::failure_text(refused.error()).shown(words_for_test()), "[error] 选择失败（元素未找到 / 无此 value）: selector=select value=zz");

  // The selector is read once (null: the page can read it); the condition
  // turns true at the third poll.
  auto waited = run({value("null"), value("false"), value("1"), value("true")},
                    [&] { return browser_wait_for_body(app, "embed-a", WaitArgs{std::string("#done"), std::string("hidden"), std::string("x"), 50}); }, &seen);
  ASSERT_TRUE(waited.ok()) << waited.error().text().shown(words_for_test());
  EXPECT_GE((*waited)["waitedMs"].get<std::uint64_t>(), 400u);
  // Read by the same lookup the wait then polls, so a frame-qualified one is read too.
  EXPECT_NE(seen[0].find("try{" + element_lookup("'#done'") + ";return null;}"), std::string::npos) << seen[0];
  // Comparing the two positions shows that the first such function in the script is the one with
  // the lookup. Two texts that are both absent would compare equal as well, so the next check
  // makes sure that the lookup is there.
  EXPECT_EQ(seen[1].find("!(function(){var e=" + element_lookup("'#done'")), seen[1].find("!(function(){var e"));
  EXPECT_NE(seen[1].find("!(function(){var e=" + element_lookup("'#done'")), std::string::npos);
  // A selector the page cannot read fails at once with the page's words.
  auto unreadable = run({value(R"("'#a[' is not a valid selector.")")}, [&] {
    return browser_wait_for_body(app, "embed-a", WaitArgs{std::string("#a["), std::nullopt, std::nullopt, 300000});
  });
  EXPECT_EQ(mcp_tool::failure_text(unreadable.error()).shown(words_for_test()),
            "[error] 选择器无效，等待不会成功: #a[（'#a[' is not a valid selector.）");
  // A tab that is not there never meets the condition: the wait ends at once, as not found.
  auto out = browser_wait_for_body(app, "embed-gone", WaitArgs{std::nullopt, std::nullopt, std::string("/ok"), 300000});
  EXPECT_EQ(mcp_tool::failure_text(out.error()).shown(words_for_test()), "[notfound] 面板已关闭，求值没有结果: embed-gone");
  auto start = std::chrono::steady_clock::now();
  // A page that never finishes loading: no look may carry the wait past its
  // limit (a look used to wait 15 s for its answer).
  views.on_page_load(note_page_load);
  views.load("embed-a", shell::PageLoad::Started);
  start = std::chrono::steady_clock::now();
  auto loading = browser_wait_for_body(app, "embed-a", WaitArgs{std::string("#x"), std::nullopt, std::nullopt, 1000});
  // The limit is one second, and the other 1500 ms are slack for a busy machine. The slack is far
  // shorter than a 15-second look, so a single look running past the limit would still fail this
  // check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000 + 1500));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "begins with". The checks written this way leave the rest of the message open.
  EXPECT_EQ(mcp_tool::failure_text(loading.error()).shown(words_for_test()).rfind("[timeout] 等待条件超时（1000ms）", 0), 0u) << mcp_tool::failure_text(loading.error()).shown(words_for_test());
  // A wait under way when its tab closes ends with the tab, not at its limit.
  views.load("embed-a", shell::PageLoad::Committed);
  // The wait has to run on a thread of its own, hence the explicit async policy: a deferred call
  // would not start before get, and the loop below would spin for ever. That loop holds the close
  // back until an evaluation is pending, so the tab vanishes in the middle of a wait and not
  // before it, which is the case already checked with embed-gone.
  auto closing = std::async(std::launch::async, [&] {
    return browser_wait_for_body(app, "embed-a", WaitArgs{std::string("#never"), std::nullopt, std::nullopt, 300000});
  });
  while (pending_evaluations() == 0) std::this_thread::yield();
  ASSERT_TRUE(views.close("embed-a").ok());
  EXPECT_EQ(mcp_tool::failure_text(closing.get().error()).shown(words_for_test()), "[notfound] 面板已关闭，求值没有结果: embed-a");
}

TEST_F(Automation, DialogFramesAndAssertions) {
  std::vector<std::string> seen;
  // The answer goes to the view, which answers every later dialog of any
  // frame or document by it, and to the record, for a view made again.
  views.on_dialog(record_dialog);
  auto d = browser_handle_dialog_body(app, "embed-a", false, std::string("it's"));
  ASSERT_TRUE(d.ok()) << d.error().text().shown(words_for_test());
  EXPECT_EQ(d->dump(), R"({"accept":false,"label":"embed-a","ok":true,"openPopups":true})");
  EXPECT_FALSE(views.view("embed-a")->dialog_policy.accept);
  EXPECT_EQ(views.view("embed-a")->dialog_policy.prompt_text, "it's");
  auto rec = panel_record("embed-a");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->dialog_accept, false);
  EXPECT_EQ(rec->dialog_prompt, "it's");
  // Each dialog answered is kept with its answer; a password prompt is never accepted.
  (void)views.dialog("embed-a", "beforeunload", "Leave?");
  (void)browser_handle_dialog_body(app, "embed-a", true, std::nullopt);
  (void)views.dialog("embed-a", "confirm", "Sure?");
  (void)views.dialog("embed-a", "password", "127.0.0.1 (vault)");
  rec = panel_record("embed-a");
  ASSERT_EQ(rec->dialogs.size(), 3u);
  std::vector<std::pair<std::string, bool>> told;
  for (auto& x : rec->dialogs) told.emplace_back(x["kind"].get<std::string>(), x["accepted"].get<bool>());
  // The order shows which answer was in force each time. The first dialog was dismissed under the
  // answer given above; after the switch to accepting, the confirm is accepted, but the password
  // prompt is still refused.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"beforeunload", false}, {"confirm", true}, {"password", false}}));
  // An unreachable page changes only the record; the answer still succeeds.
  auto gone = browser_handle_dialog_body(app, "embed-gone", true, std::nullopt);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(panel_record("embed-gone")->dialog_accept, true);
  // An answer given without a prompt text leaves the field unset, which is different from an empty
  // text.
  EXPECT_FALSE(panel_record("embed-gone")->dialog_prompt);

  auto frames = run({value(R"([{"index":0},{"index":1}])")}, [&] { return browser_list_frames_body(app, "embed-a"); });
  EXPECT_EQ((*frames)["count"], 2);
  // An answer that is not a list counts as no frames instead of failing the call. The list of
  // frames is read leniently here, unlike the answers that have a declared record.
  auto odd = run({value(R"({"x":1})")}, [&] { return browser_list_frames_body(app, "embed-a"); });
  EXPECT_EQ((*odd)["count"], 0);

  // No page answers in these three calls: the list is checked for being empty and each item is
  // read by its record before a script is composed. Items are counted from 1 in the message, so
  // the mistyped key in the second one is reported as number 2, and a good first item does not let
  // the rest through.
  EXPECT_EQ(mcp_tool::failure_text(browser_assert_body(app, "embed-a", {}).error()).shown(words_for_test()), "[error] assertions 不能为空");
  // An item is read by its record whichever road it came by: a key the
  // record does not declare never reaches the page, which would read none.
  EXPECT_EQ(mcp_tool::failure_text(
                browser_assert_body(app, "embed-a", {Json{{"type", "exists"}}, Json{{"type", "exists"}, {"selecter", "h1"}}})
                    .error()).shown(words_for_test()),
            "[error] 第 2 条断言不合它的声明: unknown field `selecter`; the fields are `type`, `selector`, `expected`");
  EXPECT_EQ(mcp_tool::failure_text(browser_assert_body(app, "embed-a", {Json{{"selector", "h1"}}}).error()).shown(words_for_test()),
            "[error] 第 1 条断言不合它的声明: missing field `type`");
  // A failed assertion is a result, not a failure of the tool: the call succeeds and its own ok
  // field is false. The made-up type gets as far as the page because the record only asks for a
  // type to be present; which types exist is decided by the page's script.
  auto checked = run({value(R"([{"type":"exists","pass":true},{"type":"bogus","pass":false,"error":"unknown assert type: bogus"}])")},
                     [&] { return browser_assert_body(app, "embed-a", {Json{{"type", "exists"}, {"selector", "h1"}}, Json{{"type", "bogus"}}}); }, &seen);
  ASSERT_TRUE(checked.ok()) << checked.error().text().shown(words_for_test());
  EXPECT_EQ((*checked)["passed"], 1);
  EXPECT_EQ((*checked)["failed"], 1);
  EXPECT_EQ((*checked)["ok"], false);
  // The items are written out again from their records, with the declared keys in declared order
  // and the absent ones left out. The page therefore sees the type first, whatever order the
  // caller used.
  EXPECT_NE(seen[0].find(R"(JSON.parse('[{"type":"exists","selector":"h1"},{"type":"bogus"}]'))"), std::string::npos) << seen[0];
}

TEST_F(Automation, Extraction) {
  // An empty selector with no table found is worded as if no selector had been given, since there
  // is nothing useful to quote. When the selector is absent, the script receives null and not an
  // empty text.
  auto none = run({value("null")}, [&] { return browser_extract_table_body(app, "embed-a", std::string()); });
  EXPECT_EQ(mcp_tool::failure_text(none.error()).shown(words_for_test()), "[notfound] 未找到 <table>");
  std::vector<std::string> seen;
  auto t = run({value(R"({"headers":[],"rows":[["a"]],"objects":[]})")}, [&] { return browser_extract_table_body(app, "embed-a", std::nullopt); }, &seen);
  EXPECT_NE(seen[0].find("var sel=null;"), std::string::npos);
  EXPECT_EQ(t->dump(), R"({"label":"embed-a","table":{"headers":[],"objects":[],"rows":[["a"]]}})");

  EXPECT_EQ(mcp_tool::failure_text(browser_extract_body(app, "embed-a", {}, std::nullopt, std::nullopt).error()).shown(words_for_test()),
            "[error] fields 不能为空（每项 {name, selector, attr?}）");
  EXPECT_EQ(mcp_tool::failure_text(
                browser_extract_body(app, "embed-a", {Json{{"name", "n"}, {"selector", ".n"}, {"attribute", "href"}}},
                                     std::nullopt, std::nullopt)
                    .error()).shown(words_for_test()),
            "[error] 第 1 条字段不合它的声明: unknown field `attribute`; the fields are `name`, `selector`, `attr`");
  // Without a container the page answers one object instead of a list of rows. It is handed on as
  // an object and counted as 1. A field that matched nothing stays in it as null, so the caller
  // can see that it was asked for.
  auto one = run({value(R"({"rows":{"name":null}})")}, [&] {
    return browser_extract_body(app, "embed-a", {Json{{"name", "name"}, {"selector", ".n"}}}, std::nullopt, std::nullopt);
  }, &seen);
  EXPECT_EQ(one->dump(), R"({"count":1,"data":{"name":null},"label":"embed-a"})");
  EXPECT_NE(seen[0].find(R"(JSON.parse('{"container":null,"fields":[{"name":"name","selector":".n"}],"limit":null}'))"), std::string::npos);
  // Rows are read up to a count and a time; fewer than the page holds are said to be cut.
  EXPECT_NE(seen[0].find("cfg.limit||500"), std::string::npos);
  EXPECT_NE(seen[0].find("Date.now()-t0>4000"), std::string::npos);
  // The comparison of the rows with the total decides whether the result is called cut. Three rows
  // of three carry no such mark, even though the limit of 3 was reached exactly; one row of 100000
  // gets the mark, the total and a note with both numbers.
  auto many = run({value(R"({"rows":[{"n":"a"},{"n":"b"},{"n":"c"}],"total":3})")}, [&] {
    return browser_extract_body(app, "embed-a", {Json{{"name", "n"}, {"selector", "b"}}}, std::string("li"), 3);
  });
  EXPECT_EQ((*many)["count"], 3);
  EXPECT_FALSE(many->contains("truncated"));
  auto cut = run({value(R"({"rows":[{"n":"a"}],"total":100000})")}, [&] {
    return browser_extract_body(app, "embed-a", {Json{{"name", "n"}, {"selector", "b"}}}, std::string("li"), std::nullopt);
  });
  EXPECT_EQ((*cut)["truncated"], true);
  EXPECT_EQ((*cut)["total"], 100000);
  EXPECT_EQ((*cut)["note"].get<std::string>().rfind("只取了前 1 个（共 100000 个", 0), 0u);
}

TEST_F(Automation, SnapshotAndHoverGiveWhatThePageAnswered) {
  // The scan's own words leave the answer; what they say is added to the page's.
  auto snap = run({value(R"({"page":{"title":"T","url":"http://a/","clickables":[]},"elements":9000,"cut":true,)"
                         R"("shut":[{"frame":"iframe#x","origin":"http://o"}]})")},
                  [&] { return browser_snapshot_body(app, "embed-a"); });
  // The page's own keys come first, and the additions follow in a fixed order: frames of other
  // origins, the mark for a cut scan and its note. The element count appears only inside the note.
  // When nothing was cut and no frame was shut, as in the next call, the page's part goes out with
  // nothing added.
  ASSERT_TRUE(snap.ok()) << snap.error().text().shown(words_for_test());
  EXPECT_EQ(snap->dump().rfind(R"({"clickables":[],"title":"T","url":"http://a/","crossOriginFrames":[{"frame":"iframe#x","origin":"http://o"}],)"
                               R"("truncated":true,"note":"页面很大（9000 个元素）)",
                               0),
            0u)
      << snap->dump();
  auto whole = run({value(R"({"page":{"title":"T"},"elements":3,"cut":false,"shut":[]})")},
                   [&] { return browser_snapshot_body(app, "embed-a"); });
  EXPECT_EQ(whole->dump(), R"({"title":"T"})");
  // An answer that puts the page's keys at the top level, without the wrapping "page", is refused.
  // Passing it on would mix the scan's own counters into the result.
  auto old = run({value(R"({"title":"T","elements":3,"cut":false,"shut":[]})")}, [&] { return browser_snapshot_body(app, "embed-a"); });
  EXPECT_EQ(mcp_tool::failure_text(old.error()).shown(words_for_test()).rfind(
                "[error] browser_snapshot: 页面脚本 snapshot.js 的回答不合 SnapshotAnswer 的声明: unknown field `title`", 0),
            0u);
  // A whole number goes out as the page wrote it.
  auto hovered = run({value(R"({"x":12,"y":7.5})")}, [&] { return browser_hover_body(app, "embed-a", "#m"); });
  ASSERT_TRUE(hovered.ok()) << hovered.error().text().shown(words_for_test());
  EXPECT_EQ(hovered->dump(), R"({"method":"synthetic","ok":true,"selector":"#m","trusted":false,"x":12,"y":7.5})");
}

TEST_F(Automation, WebStorage) {
  std::vector<std::string> seen;
  // The kind is compared exactly: "Session" with a capital is not the session store, and anything
  // else reads as local. The result names the store that was really used, so a caller can notice
  // this.
  auto got = run({value(R"({"b":"2","a":"1"})")}, [&] { return browser_storage_get_body(app, "embed-a", std::string("Session")); }, &seen);
  EXPECT_EQ(got->dump(), R"({"items":{"a":"1","b":"2"},"kind":"local","label":"embed-a"})");
  EXPECT_NE(seen[0].find("window['localStorage']"), std::string::npos);
  // The items may come as a text that holds a JSON object as well as an object itself. Clearing
  // happens in the same script ahead of the writing, so an empty object together with the clear
  // flag empties the store and reports a count of 0.
  auto set = run({value("0")}, [&] { return browser_storage_set_body(app, "embed-a", Json("{}"), std::string("session"), true); }, &seen);
  EXPECT_EQ(set->dump(), R"({"count":0,"kind":"session","label":"embed-a","ok":true})");
  EXPECT_NE(seen[0].find("window['sessionStorage'];s.clear();var d=JSON.parse('{}')"), std::string::npos) << seen[0];
  struct Bad {
    Json items;
    const char* error;
  };
  // Valid JSON of the wrong shape and text that is no JSON at all fail with different words. The
  // last row gives only the beginning of its message, because the parser's own explanation follows
  // it. None of these may reach the page, which the script count after the loop confirms.
  const Bad bad[] = {
      {Json("[1,2]"), "[error] items 必须是 { 键: 字符串值 } 对象"},
      {Json::array(), "[error] items 必须是 { 键: 字符串值 } 对象"},
      {Json(nullptr), "[error] items 必须是 { 键: 字符串值 } 对象"},
      {Json("{oops"), "[error] items 是字符串但不是合法 JSON 对象: "},
  };
  size_t before = views.view("embed-a")->scripts.size();
  for (auto& b : bad) {
    auto r = browser_storage_set_body(app, "embed-a", b.items, std::nullopt, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(mcp_tool::failure_text(r.error()).shown(words_for_test()).rfind(b.error, 0), 0u) << mcp_tool::failure_text(r.error()).shown(words_for_test());
  }
  EXPECT_EQ(views.view("embed-a")->scripts.size(), before);
  EXPECT_EQ(browser_storage_get_body(app, "extbrowser-w", std::nullopt).error().text().shown(words_for_test()), browser::unsupported_on_platform("该窗口的求值").text().shown(words_for_test()));
}

TEST(Cookies, InputsAndRecords) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
    std::optional<long long> expires;
    std::optional<std::string> same_site;
    bool http_only;
  };
  // An expiry of zero or below means a cookie without an expiry, and a fraction is cut off only
  // after that test, so 0.5 becomes 0 and not "none". The same-site word is matched without regard
  // to case and dropped when unknown. When both spellings of the http-only flag are given,
  // httpOnly wins over http_only.
  const Case cases[] = {
      {R"({"name":"a","value":""})", nullptr, std::nullopt, std::nullopt, false},
      {R"({"name":"a","value":"1","expires":1.9e9,"sameSite":"LAX","http_only":true})", nullptr, 1900000000LL, "Lax", true},
      {R"({"name":"a","value":"1","expires":0,"sameSite":"sometimes","httpOnly":false,"http_only":true})", nullptr, std::nullopt, std::nullopt, false},
      {R"({"name":"a","value":"1","expires":0.5})", nullptr, 0LL, std::nullopt, false},
      {R"({"name":"a","value":"1","expires":-5})", nullptr, std::nullopt, std::nullopt, false},
      {R"({"name":"a","value":"1","expires":3e11})", "expires 无法解析（300000000000）: timestamp was not in range", std::nullopt, std::nullopt, false},
      {R"({"name":"","value":"1"})", "缺少 name 或 value", std::nullopt, std::nullopt, false},
      {R"({"name":"a"})", "缺少 name 或 value", std::nullopt, std::nullopt, false},
  };
  for (auto& c : cases) {
    auto r = cookie_from_input(*parse_json(c.input));
    if (c.error) {
      EXPECT_EQ(r.error().text().shown(words_for_test()), c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r->expires, c.expires) << c.input;
    EXPECT_EQ(r->same_site, c.same_site) << c.input;
    EXPECT_EQ(r->http_only, c.http_only) << c.input;
  }
  shell::Cookie c{"n", "v", ".example.test", "", true, false, std::nullopt, std::nullopt};
  // The record a caller sees is tidied: the leading dot of the domain is removed and an empty path
  // is shown as "/". Values that are not set are written as null, so the keys stay the same for
  // every cookie.
  EXPECT_EQ(cookie_record(c).dump(),
            R"({"domain":"example.test","expires":null,"httpOnly":false,"name":"n","path":"/","sameSite":null,"secure":true,"value":"v"})");
}

TEST_F(Automation, CookiesAreWrittenOneByOne) {
  auto list = [](const char* text) {
    std::vector<Json> v;
    Json parsed = parse_json(text).value();
    for (auto& j : parsed) v.push_back(j);
    return v;
  };
  EXPECT_EQ(mcp_tool::failure_text(browser_set_cookies_body(app, "embed-a", {}).error()).shown(words_for_test()), "[error] cookies 不能为空");
  EXPECT_EQ(browser_set_cookies_body(app, "embed-gone", list(R"([{"name":"a","value":"1"}])")).error().text().shown(words_for_test()), "预览目标不存在: embed-gone");
  // The cookie in the middle lacks a value. The call as a whole fails, yet the two others have
  // been written and stay written: the lookups further down find a and c. The index in the failure
  // counts from 0, so 1 is the second cookie of the caller's list.
  auto partly = browser_set_cookies_body(
      app, "embed-a", list(R"([{"name":"a","value":"1","domain":"x.test"},{"name":"b"},{"name":"c","value":"3","domain":"x.test"}])"));
  ASSERT_FALSE(partly.ok()) << partly->dump();
  EXPECT_EQ(mcp_tool::failure_text(partly.error()).shown(words_for_test()), R"([error] 1 条 cookie 写入失败（成功 2 条）: [{"index":1,"reason":"缺少 name 或 value"}])");
  ASSERT_TRUE(browser_set_cookies_body(app, "embed-a",
                                       list(R"([{"name":"other","value":"o","domain":"other.test"},
                                                 {"name":"deep","value":"d","domain":"x.test","path":"/admin"},
                                                 {"name":"tls","value":"t","domain":"x.test","secure":true}])"))
                  .ok());
  auto names = [&](const std::optional<std::vector<std::string>>& urls) {
    auto got = browser_get_cookies_body(app, "embed-a", urls);
    // The message after << is evaluated only when the check fails, so the error is not asked for
    // on a success. The test for ok after it is still needed, because EXPECT, unlike ASSERT, lets
    // the function go on.
    EXPECT_TRUE(got.ok()) << got.error().text().shown(words_for_test());
    std::set<std::string> n;
    if (got.ok()) {
      EXPECT_EQ((*got)["backend"], kCookieBackend);
      for (auto& c : (*got)["cookies"]) n.insert(c["name"].get<std::string>());
    }
    return n;
  };
  using Names = std::set<std::string>;
  // Without addresses the tab's own page decides: never the cookies of other
  // sites in the shared store, and none for a page that is no web page.
  EXPECT_EQ(names(std::vector<std::string>{}), Names{});
  ASSERT_TRUE(views.load_address("embed-a", "http://www.x.test/index.html").ok());
  EXPECT_EQ(names(std::nullopt), (Names{"a", "c"}));
  struct Case {
    std::vector<std::string> urls;
    Names expected;
  };
  // Both matches respect boundaries. The path /admin covers /admin/users but not /administrator,
  // and the domain x.test does not cover evilx.test although that name ends with it. A port in the
  // address plays no part, as the sub.other.test row shows.
  const Case cases[] = {
      // Two addresses of one store list each cookie once.
      {{"http://x.test/", "http://x.test/a"}, {"a", "c"}},
      {{"https://x.test/"}, {"a", "c", "tls"}},
      {{"http://x.test/admin/users"}, {"a", "c", "deep"}},
      {{"http://x.test/administrator"}, {"a", "c"}},
      {{"http://evilx.test/"}, {}},
      {{"http://sub.other.test:8080/"}, {"other"}},
      {{"http://x.test/", "http://other.test/"}, {"a", "c", "other"}},
  };
  for (auto& c : cases) EXPECT_EQ(names(c.urls), c.expected) << c.urls.front();
  // One address that cannot be read fails the whole call, even though the other is good, so the
  // caller does not take a partial list for a complete one.
  auto bad = browser_get_cookies_body(app, "embed-a", std::vector<std::string>{"http://x.test/", "/relative"});
  ASSERT_FALSE(bad.ok()) << bad->dump();
  EXPECT_EQ(mcp_tool::failure_text(bad.error()).shown(words_for_test()).rfind("[error] 无效 URL /relative: ", 0), 0u) << mcp_tool::failure_text(bad.error()).shown(words_for_test());
}

std::vector<Json> json_list(const char* text) {
  std::vector<Json> v;
  Json parsed = parse_json(text).value();
  for (auto& j : parsed) v.push_back(j);
  return v;
}

TEST(Recording, FlowScriptAndTheRecordedList) {
  // Of the nine actions six become lines. The second of two equal gotos in a row is dropped, as is
  // the click on the program's own overlay, and the scroll has no line. Going back to "a" after
  // "b" is kept, because only neighbours are compared, and navigate is written as goto. Quotes and
  // backslashes in the texts are escaped for the script.
  auto script = recorded_flow_script(replayable_actions(json_list(R"([
    {"type":"goto","url":"a"},{"type":"goto","url":"a"},{"type":"click","selector":"#x"},
    {"type":"click","selector":"#__brinvelPickOverlay"},{"type":"goto","url":"b"},{"type":"navigate","url":"a"},
    {"type":"click","selector":"a[title='x']"},{"type":"input","selector":"#q","value":"c:\\d"},{"type":"scroll"}])")));
  EXPECT_EQ(script,
            "import { test, expect } from '@playwright/test';\n\ntest('recorded flow', async ({ page }) => {\n"
            "  await page.goto('a');\n  await page.click('#x');\n  await page.goto('b');\n  await page.goto('a');\n"
            "  await page.click('a[title=\\'x\\']');\n  await page.fill('#q', 'c:\\\\d');\n});");
  reset_panel_records_for_tests();
  // A label with no recording is not a failure: it gives an empty list and a script with an empty
  // test body. Callers need no separate check for whether anything was recorded.
  auto none = browser_recording_get("embed-new");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["actions"].size(), 0u);
  EXPECT_EQ((*none)["playwright"], "import { test, expect } from '@playwright/test';\n\ntest('recorded flow', async ({ page }) => {\n});");
  // Without a DevTools endpoint the page monitor still records: a new tab has nothing yet.
  cdp_tab_setup("embed-tab");
  auto open = browser_recording_get("embed-tab");
  ASSERT_TRUE(open.ok()) << open.error().text().shown(words_for_test());
  EXPECT_EQ((*open)["actions"].size(), 0u);
  EXPECT_EQ(browser_recording_clear("embed-tab")->dump(), R"({"cleared":true,"label":"embed-tab"})");
}

TEST_F(Automation, ReplayGoesOnAfterFailedSteps) {
  EXPECT_EQ(mcp_tool::failure_text(browser_recording_replay_body(app, "embed-a", std::vector<Json>{}, 0).error()).shown(words_for_test()),
            "[error] 没有可重放的操作（未录制或未传 actions）");
  // The program's own elements are filtered out before the list is tested for being empty. A
  // recording that holds nothing else is therefore refused in the same words as an empty one.
  EXPECT_EQ(mcp_tool::failure_text(browser_recording_replay_body(app, "embed-a", json_list(R"([{"type":"click","selector":"#__brinvelX"}])"), 0).error()).shown(words_for_test()),
            "[error] 没有可重放的操作（未录制或未传 actions）");
  // Steps: an own element (dropped), input found, input missing, unknown, click repaired by text, click failing.
  // A click that misses asks the page for closed shadow roots (none here).
  std::vector<std::string> seen;
  // The eight answers are spread over six steps. Steps 0 and 1, the inputs, take one each. Step 2
  // has an unknown type and asks the page nothing. Steps 3 and 4, the failing clicks, take three
  // each: null from the lookup, 0 for the closed shadow roots, then the result of the search by
  // text. Step 5 has no address and also asks nothing.
  auto r = run({value("true"), value("false"), value("null"), value("0"), value("true"), value("null"), value("0"), value("false")}, [&] {
    return browser_recording_replay_body(app, "embed-a", json_list(R"([
      {"type":"click","selector":"#__brinvelPickOverlay"},
      {"type":"input","selector":"#q","value":"hi"},
      {"type":"input","selector":"#none"},
      {"type":"scroll"},
      {"type":"click","selector":"#gone","text":"Submit"},
      {"type":"click","selector":"#gone2","text":"Nope"},
      {"type":"goto"}])"), 0);
  }, &seen);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  // The dropped overlay click is not part of the total, and step numbers count from 0 in the
  // filtered list. Steps 0 and 3 are done, the latter also listed as recovered; steps 1, 2, 4 and
  // 5 are the four errors. A repaired click thus counts as a success, but the caller is told that
  // its selector no longer fits.
  EXPECT_EQ((*r)["total"], 6);
  EXPECT_EQ((*r)["done"], 2);
  EXPECT_EQ((*r)["recovered"].dump(), R"([{"step":3,"text":"Submit","via":"text"}])");
  auto& errors = (*r)["errors"];
  ASSERT_EQ(errors.size(), 4u) << errors.dump();
  EXPECT_EQ(errors[0].dump(), R"({"error":"元素未找到: #none","selector":"#none","step":1,"type":"input"})");
  EXPECT_EQ(errors[1]["error"], "未知操作类型: scroll");
  EXPECT_EQ(errors[2]["error"], "未找到元素: #gone2; 文本兜底失败: 按文本未找到可点击元素: Nope");
  EXPECT_EQ(errors[3]["error"], "goto 缺少 url");
  EXPECT_NE(seen[0].find("el.value='hi'"), std::string::npos);
}

TEST(Devices, PresetsAndDesktopIds) {
  // Spaces and case are ignored in ids, and general words such as "mobile" and "phone" lead to one
  // fixed preset. The words for "no device" are a separate set; desktop-1440 is not among them,
  // although it begins with one of them.
  for (auto id : {"mobile", " PHONE ", "iphone15pro "}) EXPECT_EQ(find_device_preset(id)->id, "iphone15pro") << id;
  EXPECT_FALSE(find_device_preset("nokia"));
  for (auto id : {"", " OFF ", "NONE", "desktop", "pc", "responsive"}) EXPECT_TRUE(is_desktop_device_id(id)) << id;
  EXPECT_FALSE(is_desktop_device_id("desktop-1440"));
  auto presets = browser_device_presets();
  ASSERT_EQ(presets.size(), 7u);
  EXPECT_EQ(presets[3].dump(), R"({"id":"pixel8","label":"Pixel 8","width":412,"height":915,"dpr":2.625,"mobile":true})");
  forget_tab_device_state("embed-none");  // no entry: nothing happens
  EXPECT_FALSE(device_mode_for_label("embed-none"));
}

TEST_F(Automation, DevicesShrinkTheTabAndAreForgottenWithIt) {
  std::vector<std::string> seen;
  SetDeviceArgs custom;
  custom.device = "CUSTOM";
  custom.width = 100;
  custom.height = 5000;
  custom.dpr = 8;
  // The sizes are brought into range and not refused: width 100 becomes 200, height 5000 becomes
  // 3000 and dpr 8 becomes 4. The label still shows the numbers that were asked for. The single
  // answer is the measurement taken afterwards, which is reported under "applied".
  auto r = run({value(R"({"width":200})")}, [&] { return browser_set_device_body(app, "embed-a", custom); }, &seen);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ((*r)["label"], "自定义 100×5000");
  EXPECT_EQ((*r)["width"], 200);
  EXPECT_EQ((*r)["height"], 3000);
  EXPECT_EQ((*r)["dpr"], 4.0);
  EXPECT_EQ((*r)["applied"]["width"], 200);
  EXPECT_EQ((*r)["overridesApplied"], false);
  // Its pages present the device's user agent (a custom phone: the iPhone's).
  EXPECT_EQ((*r)["userAgentApplied"], true);
  EXPECT_EQ(views.view("embed-a")->user_agent, (*r)["userAgent"].get<std::string>());
  EXPECT_NE(views.view("embed-a")->user_agent->find("iPhone"), std::string::npos);
  // The custom device reloads the page before measuring it.
  auto scripts = views.view("embed-a")->scripts;
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), "try{location.reload();}catch(e){}"), scripts.end());
  auto placed = views.view("embed-a")->bounds;
  EXPECT_LE(placed.width, 200.0);

  SetDeviceArgs pixel;
  pixel.device = "pixel8";
  pixel.landscape = true;
  // Turning the device swaps the sizes in the result, 412 by 915 becoming 915 by 412. The stored
  // mode keeps the upright sizes and a landscape flag, so code that reads the stored mode has to
  // apply the turn itself.
  auto turned = run({value("null")}, [&] { return browser_set_device_body(app, "embed-a", pixel); });
  EXPECT_EQ((*turned)["width"], 915);
  EXPECT_EQ((*turned)["height"], 412);
  EXPECT_EQ(to_json(*device_mode_for_label("embed-a")).dump(),
            R"({"id":"pixel8","label":"Pixel 8","width":412,"height":915,"dpr":2.625,"landscape":true,"mobile":true})");

  SetDeviceArgs missing;
  missing.device = "custom";
  missing.width = 300;
  EXPECT_EQ(browser_set_device_body(app, "embed-a", missing).error().text().shown(words_for_test()), "custom 设备必须提供 height");
  SetDeviceArgs off;
  off.device = " OFF ";
  // Going back to a desktop does more than clear the device and the user agent: the tab is also
  // marked as forced to a desktop. Without that mark the automatic choice could put it on a phone
  // again, a case tested with choose_initial_device.
  auto desktop = browser_set_device_body(app, "embed-a", off);
  EXPECT_EQ((*desktop)["device"], "desktop");
  EXPECT_EQ(views.view("embed-a")->user_agent, std::nullopt);  // the engine's own again
  EXPECT_FALSE(device_mode_for_label("embed-a"));
  EXPECT_TRUE(is_forced_desktop("embed-a"));
  ASSERT_TRUE(browser_reposition_active(app).ok());
  // A mode is placed directly in the table so that closing has two things to forget, the device
  // and the desktop mark. Both are kept by label, and a later tab with the same label would
  // otherwise inherit them.
  put_device_mode("embed-a", device_mode_from_preset("ipad-mini"));
  ASSERT_TRUE(browser_close_tab(app, "embed-a", false).ok());
  EXPECT_FALSE(device_mode_for_label("embed-a"));
  EXPECT_FALSE(is_forced_desktop("embed-a"));
}

TEST(Devices, SiteKeys) {
  // The key is what two pages must share to share a preference. For web addresses that is scheme,
  // host and port, in lower case and without the default port, the user name or the path. For
  // files it is the folder, so index.html and about.html in one folder agree. Other addresses have
  // no key.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Example.COM:443/a?b", "https://example.com"},
      {" https://example.com/x ", "https://example.com"},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173"},
      {"http://h:80/", "http://h"},
      {"http://user@h:8080/", "http://h:8080"},
      {"file:///C:/work/site/index.html", "file:///c:/work/site/"},
      {"file:///C:/work/site/about.html", "file:///c:/work/site/"},
      {"file:///home/u/page.html", "file:///home/u/"},
      {"about:blank", std::nullopt},
      {"ftp://h/x", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(site_pref_key(in), want) << in;
}

TEST(Devices, SitePreferencesAreStoredPerSite) {
  platform::MemorySettingsStore store;
  ASSERT_TRUE(browser_set_device_pref(&store, "http://127.0.0.1:5173/a", "iphone-se").ok());
  ASSERT_TRUE(browser_set_device_pref(&store, "https://shop.test/x", "desktop").ok());
  EXPECT_EQ(site_device_pref(&store, "http://127.0.0.1:5173"), "iphone-se");
  // A blank device removes only that site; an address without a key changes nothing.
  ASSERT_TRUE(browser_set_device_pref(&store, "http://127.0.0.1:5173/b", "  ").ok());
  ASSERT_TRUE(browser_set_device_pref(&store, "about:blank", "pixel8").ok());
  EXPECT_EQ(*store.get(browser::kDevicePrefsSetting).value(), R"({"https://shop.test":"desktop"})");
  // The two calls without a store show the order of the checks: the key is worked out first. An
  // address without a key has nothing to save and succeeds even with no store, while one with a
  // key needs the store and fails.
  EXPECT_EQ(browser_set_device_pref(nullptr, "https://a.test/", "pixel8").error().text().shown(words_for_test()), "应用状态不可用");
  EXPECT_TRUE(browser_set_device_pref(nullptr, "about:blank", "pixel8").ok());
  // A stored value that is not an object reads as no preference.
  ASSERT_TRUE(store.set(browser::kDevicePrefsSetting, "[1]").ok());
  EXPECT_FALSE(site_device_pref(&store, "https://shop.test"));
}

TEST(Devices, TheInitialDeviceComesFromThePreferenceOrTheHost) {
  shell::HeadlessApp app;
  platform::MemorySettingsStore store;
  ASSERT_TRUE(browser_set_device_pref(&store, "https://m.shop.test/", "desktop").ok());
  ASSERT_TRUE(browser_set_device_pref(&store, "https://tablet.test/", "ipad-mini").ok());
  ASSERT_TRUE(browser_set_device_pref(&store, "https://m.odd.test/", "nokia").ok());
  struct Case {
    const char* label;
    const char* url;
    std::optional<std::string> reason, device;
  };
  const Case cases[] = {
      {"embed-d1", "https://m.shop.test/cart", std::nullopt, std::nullopt},  // the user chose a desktop
      {"embed-d2", "https://tablet.test/", "此站的记忆选择", "ipad-mini"},
      {"embed-d3", "https://M.Odd.test/", "移动站点域名 m.odd.test", "iphone15pro"},  // unknown id: the host decides
      {"embed-d4", "https://wap.news.test/", "移动站点域名 wap.news.test", "iphone15pro"},
      {"embed-d5", "https://www.news.test/", std::nullopt, std::nullopt},
      {"embed-d6", "   ", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // The device tables belong to the process and not to the app, and a tab that already has a
    // device is left alone. Clearing the label first makes sure that each row tests a fresh tab.
    forget_tab_device_state(c.label);
    EXPECT_EQ(choose_initial_device(app, &store, c.label, c.url, std::nullopt), c.reason) << c.url;
    auto m = device_mode_for_label(c.label);
    EXPECT_EQ(m ? std::optional<std::string>(m->id) : std::nullopt, c.device) << c.url;
  }
  // A tab that has its device already, or was forced to a desktop, keeps it.
  set_forced_desktop("embed-d4", true);
  // The device is cleared and only the desktop mark stays, so the refusal below must come from the
  // mark. The address begins with m. and would otherwise get a phone.
  put_device_mode("embed-d4", std::nullopt);
  EXPECT_FALSE(choose_initial_device(app, &store, "embed-d4", "https://m.x.test/", std::nullopt));
  for (auto& c : cases) forget_tab_device_state(c.label);
}

TEST(Devices, MobileProjectsByTheirPackages) {
  // The process id in the folder name keeps test programs that run at the same time out of each
  // other's files.
  auto root = std::filesystem::temp_directory_path() / ("brinvel-proj-" + std::to_string(::getpid()));
  struct Case {
    const char* package;
    std::optional<std::string> reason;
  };
  // Packages are looked up in both dependency lists and without regard to case. A general library
  // such as react gives no reason by itself, and a package file that cannot be parsed counts as no
  // hint instead of an error.
  const Case cases[] = {
      {R"({"devDependencies":{"@tarojs/cli":"1"}})", "Taro"},
      {R"({"dependencies":{"vant":"4","@dcloudio/vite-plugin-uni":"1"}})", "uni-app"},  // table order wins
      {R"({"dependencies":{"React":"18","Antd-Mobile":"5"}})", "Ant Design Mobile"},
      {R"({"dependencies":{"react":"18"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream still open would leave the text in its buffer when the next line reads
    // the file.
    std::ofstream(root / "package.json") << c.package;
    EXPECT_EQ(mobile_project_reason(root.string()), c.reason) << c.package;
  }
  std::filesystem::create_directories(root / "src");
  // The package file left by the last round of the loop is not valid JSON, so the reason found
  // below has to come from these two files under src.
  std::ofstream(root / "src/manifest.json") << "{}";
  std::ofstream(root / "src/pages.json") << "{}";
  EXPECT_EQ(mobile_project_reason(root.string()), "uni-app");
  EXPECT_FALSE(mobile_project_reason((root / "none").string()));
  std::filesystem::remove_all(root);
}

TEST(Devices, TheOwnerSessionsProjectChoosesAPhone) {
  auto dir = std::filesystem::temp_directory_path() / ("brinvel-owner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "app");
  std::ofstream(dir / "app/package.json") << R"({"dependencies":{"vant":"4"}})";
  shell::HeadlessApp app;
  auto state = std::make_shared<platform::AppState>();
  state->db = std::move(db::Database::open((dir / "sessions.db").string()).value());
  app.state().manage(state);
  sessions::CreateSessionInput in;
  in.id = "s-app";
  in.project_path = (dir / "app").string();
  ASSERT_TRUE(sessions::create_session(state->db, in).ok());
  // The loopback address says nothing about phones and no preferences are passed in, so the reason
  // can only come from the project folder of the owning session. The session is found through the
  // database in the app's state, which is why the state had to be registered before this call.
  EXPECT_EQ(choose_initial_device(app, nullptr, "embed-o1", "http://127.0.0.1:5173/", std::string("s-app")), "Vant");
  EXPECT_EQ(device_mode_for_label("embed-o1")->id, "iphone15pro");
  // An unknown session gives no reason.
  EXPECT_FALSE(choose_initial_device(app, nullptr, "embed-o2", "http://127.0.0.1:5173/", std::string("s-none")));
  forget_tab_device_state("embed-o1");
  std::filesystem::remove_all(dir);
}

TEST(Downloads, SafeNames) {
  // Separators, colons and NUL bytes turn into underscores, and dots and spaces are taken off both
  // ends. "../../etc/passwd" thus loses its leading dots and becomes "_.._etc_passwd", a plain
  // name in one folder. A name with nothing left becomes download.bin. The NUL row gives its
  // length because a literal alone would end at that byte.
  const std::pair<std::string, const char*> names[] = {
      {"a:b.pdf", "a_b.pdf"}, {"../../etc/passwd", "_.._etc_passwd"}, {" . .. ", "download.bin"},
      {std::string("x\0y", 3), "x_y"}, {"..\\boot.ini", "_boot.ini"}, {"", "download.bin"},
      {". .. .", "download.bin"}, {"..", "download.bin"}, {".", "download.bin"}, {" .hidden. ", "hidden"},
  };
  for (auto& [in, want] : names) EXPECT_EQ(sanitize_download_file_name(in), want) << in;
  EXPECT_EQ(download_name_from_url("http://h/dir/"), "download.bin");
  EXPECT_EQ(download_name_from_url("http://h/r/report.csv?x=1#y"), "report.csv");
  // No value means that the header offers no usable name, which is so for the encoded filename*
  // form and for bytes beyond ASCII. A name that is there but consists of dots and spaces is
  // different: it gives the general name, as in the last of these rows.
  EXPECT_EQ(content_disposition_name("attachment; filename=\"a:b.pdf\""), "a_b.pdf");
  EXPECT_EQ(content_disposition_name("attachment; filename=\"../../x.sh\"; size=3"), "_.._x.sh");
  EXPECT_EQ(content_disposition_name("attachment; filename*=UTF-8''r%C3%A9.txt"), std::nullopt);
  EXPECT_EQ(content_disposition_name("attachment; filename=UTF-8''plain.txt"), "plain.txt");
  EXPECT_EQ(content_disposition_name("attachment; filename=\"\xC3\xA9.txt\""), std::nullopt);
  EXPECT_EQ(content_disposition_name("attachment; filename=\". .. .\""), "download.bin");

  auto dir = std::filesystem::temp_directory_path() / ("brinvel-dl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(free_download_path(dir, "r.pdf"), dir / "r.pdf");
  std::ofstream(dir / "r.pdf") << "1";
  std::ofstream(dir / "r (1).pdf") << "2";
  std::ofstream(dir / "notes") << "3";
  // The number goes before the extension and counts up until a name is free: r.pdf and r (1).pdf
  // exist, so r (2).pdf is next. A name without an extension gets the number at its end. The
  // function names a path and creates nothing, so a caller who wants the name has to write the
  // file.
  EXPECT_EQ(free_download_path(dir, "r.pdf"), dir / "r (2).pdf");
  EXPECT_EQ(free_download_path(dir, "notes"), dir / "notes (1)");
  std::filesystem::remove_all(dir);
}

// A download streams to a part file beside its target: an endless body stops
// at the size bound with a clear error and leaves nothing behind, a body
// within it lands whole under the name the answer gives (never "..").
TEST(Downloads, TheBodyStreamsToDiskWithinItsBound) {
  // The server's handler adds to this count on another thread while the test runs, hence the
  // atomic. It shows how much was sent before the client stopped reading.
  std::atomic<std::size_t> written{0};
  auto server = http_server::Server::start({}, [&](const http_server::Request& r, http_server::Responder& w) {
    if (r.target == "/endless") {
      w.begin_stream(200, {{"Content-Type", "application/octet-stream"}});
      // Pieces of 64 KiB are sent until a write fails or 1 GiB has gone out. The upper bound keeps
      // the test finite if the client never stops, and it is what the count is compared with
      // later: staying below it means that the limit of 4 MiB ended the transfer.
      const std::string piece(64 * 1024, 'x');
      while (written < (std::size_t{1} << 30) && w.write(piece)) written += piece.size();
      return;
    }
    w.reply(200, "text/csv", std::string(300 * 1024, 'r'), {{"Content-Disposition", "attachment; filename=\". .. .\""}});
  });
  ASSERT_TRUE(server.ok());
  const std::string site = "http://127.0.0.1:" + std::to_string((*server)->port());
  shell::HeadlessApp app;
  testing::TempDir dir;
  DownloadArgs endless;
  endless.url = site + "/endless";
  endless.dir = dir.path().string();
  endless.max_bytes = 4 * 1024 * 1024;
  auto r = browser_download_body(app, "embed-dl", endless);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("上限"), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_LT(written.load(), std::size_t{1} << 30);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no part file is left";

  DownloadArgs whole;
  whole.url = site + "/named";
  whole.dir = dir.path().string();
  whole.max_bytes = 4 * 1024 * 1024;
  auto ok = browser_download_body(app, "embed-dl", whole);
  ASSERT_TRUE(ok.ok()) << ok.error().text().shown(words_for_test());
  EXPECT_EQ((*ok)["bytes"], 300 * 1024);
  EXPECT_EQ(std::filesystem::path((*ok)["file"].get<std::string>()), dir.path() / "download.bin");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "download.bin"), 300u * 1024);
  // One entry in the folder means that the finished file is alone there and that the part file was
  // renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Downloads, PageDownloadsGetAFreeNameAndAreAnnounced) {
  // The proposed name may be a whole path, of which the last component is used and then cleaned,
  // so "a:b.txt" becomes "a_b.txt". A blank proposal falls back to the address, and an address
  // without a name to the general one.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"report.pdf", "http://h/x.bin", "report.pdf"},
      {"/tmp/../etc/a:b.txt", "http://h/x.bin", "a_b.txt"},
      {"  ", "http://h/dir/r.csv?x#y", "r.csv"},
      {"", "http://h/dir/", "download.bin"},
  };
  for (auto& [proposed, url, want] : names) EXPECT_EQ(download_file_name_for(proposed, url), want) << proposed;

  shell::HeadlessApp app;
  // The last folder does not exist yet, so a returned path is useful only if the handler makes the
  // folder. The clean-up at the end removes the parent, which the test also owns.
  auto dir = std::filesystem::temp_directory_path() / ("brinvel-hook-" + std::to_string(::getpid())) / "new";
  using Phase = shell::DownloadNotice::Phase;
  auto ask = [&](const std::string& label, const std::string& proposed) {
    return handle_webview_download(app, shell::DownloadNotice{Phase::Requested, label, "http://h/r/report.pdf?v=2",
                                                              proposed, std::nullopt, false},
                                   dir);
  };
  // The folder is made on the way; a taken name gets the next free number.
  auto first = ask("embed-ext-1", "report.pdf");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (dir / "report.pdf").string());
  std::ofstream(*first) << "1";
  // Nothing is proposed here, so the name comes from the address, with the query dropped:
  // report.pdf. The first download has already put a file of that name in the folder, hence the
  // number.
  auto second = ask("preview-doc", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (dir / "report (1).pdf").string());
  // The program's own windows keep the engine's choice and tell nothing.
  EXPECT_FALSE(ask("main", "report.pdf"));
  EXPECT_FALSE(ask("preview-ext-main", "report.pdf"));
  // A finished notice needs no path in reply. It is passed in for the event it causes, as is the
  // next one for a download that failed without a file.
  EXPECT_FALSE(handle_webview_download(
      app, shell::DownloadNotice{Phase::Finished, "embed-ext-1", "http://h/r/report.pdf", "", *second, true}, dir));
  (void)handle_webview_download(
      app, shell::DownloadNotice{Phase::Finished, "embed-ext-1", "http://h/r/gone.pdf#x", "", std::nullopt, false}, dir);

  std::vector<Json> got;
  for (auto& e : app.events())
    if (e.event == "browser://download") got.push_back(e.payload);
  // Two starts and two ends are announced; the two requests from the program's own windows are not
  // among them.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dump(), Json({{"fileName", "report.pdf"}, {"label", "embed-ext-1"}, {"path", *first},
                                 {"phase", "started"}, {"success", nullptr}, {"url", "http://h/r/report.pdf?v=2"}})
                               .dump());
  // "started" names the file before numbering; the path carries the number.
  EXPECT_EQ(got[1]["fileName"], "report.pdf");
  EXPECT_EQ(got[1]["path"], *second);
  // At the end the name is taken from the path the file really has, so it includes the number. A
  // failed download has no path, and its name is taken from the address with the fragment removed.
  EXPECT_EQ(got[2]["fileName"], "report (1).pdf");
  EXPECT_EQ(got[2]["success"], true);
  EXPECT_EQ(got[3]["fileName"], "gone.pdf");
  EXPECT_EQ(got[3]["path"], "");
  EXPECT_EQ(got[3]["success"], false);
  std::filesystem::remove_all(dir.parent_path());
}

TEST_F(Automation, ViewportReportCarriesItsNote) {
  // The page is 3000 px high in a window of 600, which leaves the 2400 below that the note speaks
  // of. The report is a plain JSON value and not a result that can fail, so a window that cannot
  // be measured comes back as null.
  auto r = run({value(R"({"width":800,"height":600,"dpr":1,"page":{"width":800,"height":3000},"scroll":{"x":0,"y":0},"offscreen":{"right":0,"below":2400,"containers":[]}})")},
               [&] { return browser_viewport_report(app, "embed-a"); });
  EXPECT_EQ(r["offscreen"]["below"], 2400);
  EXPECT_EQ(r["note"].get<std::string>().rfind("注意：页面下方还有 2400px", 0), 0u) << r.dump();
  // A window label cannot be measured here: null, not a failure.
  EXPECT_TRUE(browser_viewport_report(app, "extbrowser-x").is_null());
}

TEST_F(Automation, AMobilePageIsSwitchedToAPhone) {
  // The timing of the probe belongs to the process, so the last line of the test sets a longer
  // pause again for whatever runs after it.
  set_mobile_probe_for_tests(5, std::chrono::milliseconds(1));
  // The probe tells its decision at its end; the n-th one told, a hang's ceiling only.
  auto decision = [&](std::size_t n) {
    Json got;
    // Events pile up in the app over the whole test, so the decision has to be found by its
    // number. The second probe asks for number 2; taking any decision would hand it the first one,
    // and it would return before its own probe was done.
    testing::wait_until(
        [&] {
          std::size_t seen = 0;
          for (auto& e : app.events())
            if (e.event == "browser://device-probe-done" && ++seen == n) got = e.payload;
          return !got.is_null();
        },
        std::chrono::seconds(300));
    return got;
  };
  // Still loading at 4, then a mobile score; the switch measures the page once.
  auto done = run({value(R"({"score":4,"why":"viewport","ready":"loading"})"),
                   value(R"({"score":7,"why":"Vant/viewport","ready":"complete"})"),
                   value(R"({"width":393,"height":852})")},
                  [&] {
                    detect_mobile_site(app, nullptr, "embed-a");
                    return decision(1);
                  });
  EXPECT_EQ(done.dump(), R"({"childLabel":"embed-a","outcome":"phone"})");
  ASSERT_TRUE(device_mode_for_label("embed-a"));
  EXPECT_EQ(device_mode_for_label("embed-a")->id, "iphone15pro");
  Json applied;
  for (auto& e : app.events())
    if (e.event == "browser://device-auto-applied") applied = e.payload;
  EXPECT_EQ(applied.dump(), R"({"childLabel":"embed-a","device":"iphone15pro","deviceLabel":"iPhone 15 Pro","reason":"Vant/viewport","url":""})");
  // A page that is complete below the mark ends the probing without a switch.
  forget_tab_device_state("embed-a");
  // The score of 4 is the same as in the first look above, but here the page has finished loading.
  // That makes it final, so one answer is enough, and the tab keeps having no device.
  auto kept = run({value(R"({"score":4,"why":"","ready":"complete"})")}, [&] {
    detect_mobile_site(app, nullptr, "embed-a");
    return decision(2);
  });
  EXPECT_EQ(kept.dump(), R"({"childLabel":"embed-a","outcome":"not-mobile"})");
  EXPECT_FALSE(device_mode_for_label("embed-a"));
  set_mobile_probe_for_tests(5, std::chrono::milliseconds(1500));
}

TEST_F(Automation, PastedFilesAreCheckedAndBounded) {
  EXPECT_EQ(upload_mime_type("report.PDF"), "application/pdf");
  EXPECT_EQ(upload_mime_type("README"), "application/octet-stream");
  EXPECT_EQ(upload_mime_type("a.tar.jpeg"), "image/jpeg");
  auto dir = std::filesystem::temp_directory_path() / ("brinvel-paste-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto big = (dir / "big.bin").string(), one = (dir / "one.txt").string();
  // resize_file needs an existing file. The comma expression makes one and yields the path, and
  // the temporary stream stays alive until the end of the statement. The file has exactly the
  // permitted size, so the one byte of one.txt beside it is enough to pass the limit.
  std::filesystem::resize_file((std::ofstream(big), big), kPasteLimit);
  std::ofstream(one) << "x";
  size_t before = views.view("embed-a")->scripts.size();
  EXPECT_EQ(mcp_tool::failure_text(browser_paste_file_body(app, "embed-a", "#z", {}, std::nullopt).error()).shown(words_for_test()), "[error] files 不能为空");
  // The mode is compared exactly, so "Drop" with a capital is refused and not taken for "drop".
  EXPECT_EQ(mcp_tool::failure_text(browser_paste_file_body(app, "embed-a", "#z", {one}, std::string("Drop")).error()).shown(words_for_test()), "[error] mode 只能是 paste 或 drop");
  EXPECT_EQ(mcp_tool::failure_text(browser_paste_file_body(app, "embed-a", "#z", {dir.string()}, std::nullopt).error()).shown(words_for_test()),
            "[notfound] 文件不存在或不是文件: " + dir.string());
  // One byte over 24 MiB together is refused before anything reaches the page.
  EXPECT_EQ(mcp_tool::failure_text(browser_paste_file_body(app, "embed-a", "#z", {big, one}, std::nullopt).error()).shown(words_for_test()),
            "[error] 文件过大（累计 >24MB）：浏览器工具一次最多交给页面 24MB 的文件");
  EXPECT_EQ(views.view("embed-a")->scripts.size(), before);
  std::vector<std::string> seen;
  auto ok = run({value(R"({"ok":true,"count":1,"mode":"drop"})")}, [&] {
    return browser_paste_file_body(app, "embed-a", "#z", {one}, std::string("drop"));
  }, &seen);
  ASSERT_TRUE(ok.ok()) << ok.error().text().shown(words_for_test());
  EXPECT_EQ(ok->dump(), R"({"count":1,"mode":"drop","ok":true,"selector":"#z"})");
  // The content travels inside the script as base64, where "eA==" is the single letter x, together
  // with the bare name and the type found from the extension. The folder of the file is not told
  // to the page.
  EXPECT_NE(seen[0].find(R"(JSON.parse('[{"b64":"eA==","name":"one.txt","type":"text/plain"}]'))"), std::string::npos);
  auto missing = run({value(R"({"ok":false,"err":"notfound"})")}, [&] {
    return browser_paste_file_body(app, "embed-a", "#z", {one}, std::nullopt);
  });
  EXPECT_EQ(mcp_tool::failure_text(missing.error()).shown(words_for_test()), "[notfound] 未找到投放目标元素: #z");
  std::filesystem::remove_all(dir);
}

TEST_F(Automation, UploadsSetTheInputOrAnswerItsChooser) {
  auto dir = std::filesystem::temp_directory_path() / ("brinvel-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  auto one = (dir / "one.txt").string(), big = (dir / "big.bin").string();
  std::ofstream(one) << "x";
  std::filesystem::resize_file((std::ofstream(big), big), kPasteLimit);
  // The same checks as a paste, on both roads, before the page is touched.
  size_t before = views.view("embed-a")->scripts.size();
  // The two ways of uploading share their checks, and running both through one lambda keeps the
  // expected words equal. Nothing may have happened afterwards: no script was sent and no answer
  // was laid out for a chooser, so a refused upload cannot answer a chooser that opens later.
  for (auto by_click : {false, true}) {
    auto upload = [&](std::vector<std::string> files) {
      return by_click ? browser_upload_by_click_body(app, "embed-a", "#pick", files)
                      : browser_upload_body(app, "embed-a", "#avatar", files);
    };
    EXPECT_EQ(mcp_tool::failure_text(upload({}).error()).shown(words_for_test()), "[error] files 不能为空");
    EXPECT_EQ(mcp_tool::failure_text(upload({(dir / "none").string()}).error()).shown(words_for_test()), "[notfound] 文件不存在或不是文件: " + (dir / "none").string());
    EXPECT_EQ(mcp_tool::failure_text(upload({big, one}).error()).shown(words_for_test()), "[error] 文件过大（累计 >24MB）：浏览器工具一次最多交给页面 24MB 的文件");
  }
  EXPECT_EQ(views.view("embed-a")->scripts.size(), before);
  EXPECT_TRUE(views.view("embed-a")->chooser_answers.empty());

  // Set on the input in the page; its refusals name the input.
  std::vector<std::string> seen;
  auto set = run({value(R"({"ok":true,"files":["one.txt"]})")},
                 [&] { return browser_upload_body(app, "embed-a", "#avatar", {one}); }, &seen);
  ASSERT_TRUE(set.ok()) << set.error().text().shown(words_for_test());
  EXPECT_EQ(set->dump(), R"({"files":["one.txt"],"method":"page","ok":true,"selector":"#avatar"})");
  EXPECT_NE(seen[0].find(R"(JSON.parse('[{"b64":"eA==","name":"one.txt","type":"text/plain"}]'))"), std::string::npos);
  EXPECT_NE(seen[0].find("el.files=dt.files"), std::string::npos);
  // The page answers with a short code and the tool turns it into a sentence with the selector.
  // The count in the last row comes from the tool's own list, here the same file given twice,
  // because the page's answer does not contain it.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"ok":false,"err":"notfound"})", "[notfound] 未找到元素: #avatar"},
      {R"({"ok":false,"err":"notfile"})", "[error] #avatar 不是 <input type=file>；按钮或自绘上传区请用 browser_upload_by_click"},
      {R"({"ok":false,"err":"single"})", "[error] #avatar 只收一个文件（没有 multiple），却给了 2 个"},
  };
  for (auto& [page, error] : refusals)
    EXPECT_EQ(mcp_tool::failure_text(run({value(page)}, [&] { return browser_upload_body(app, "embed-a", "#avatar", {one, one}); }).error()).shown(words_for_test()), error);

  // Through the chooser: the click's chooser gets the full paths and tells
  // what it took, wherever its input is; the page only clicks. The answer is
  // taken back when no chooser came.
  views.on_file_chooser(note_file_chooser);
  // The page opens a chooser for each of `opened` (whether it takes several
  // files) once the answer waits, as a click's handler would.
  auto choosers_open = [&](std::vector<bool> opened) {
    // Opening the chooser has to wait until the answer is laid out, since a chooser that came
    // earlier would not be answered by it. The list is captured by value because the thread goes
    // on after this call has returned.
    return std::thread([this, opened] {
      if (!views.wait("embed-a", [](const auto& v) { return v.chooser_files.has_value(); }, kStandInHang)) return;
      for (bool multiple : opened) views.open_file_chooser("embed-a", multiple);
    });
  };
  auto chooser_opens = [&](bool multiple) { return choosers_open({multiple}); };
  // A relative path with a detour through another folder is given on purpose. The view must
  // receive the resolved full path, which the list of chooser answers near the end checks.
  auto relative = std::filesystem::relative(dir / "sub" / ".." / "one.txt").string();
  auto opened = chooser_opens(false);
  auto picked = run({value(R"({"ok":true})")},
                    [&] { return browser_upload_by_click_body(app, "embed-a", "#pick", {relative}); }, &seen);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that can still be joined would end the whole program.
  opened.join();
  ASSERT_TRUE(picked.ok()) << picked.error().text().shown(words_for_test());
  EXPECT_EQ(picked->dump(),
            R"({"choosers":[{"files":["one.txt"],"multiple":false}],"clickSelector":"#pick","files":["one.txt"],)"
            R"("input":null,"method":"file-chooser","multiple":false,"ok":true})");
  EXPECT_NE(seen[0].find(element_lookup("'#pick'")), std::string::npos);
  EXPECT_NE(seen[0].find("t.multiple||1<2"), std::string::npos);  // the page knows how many files come
  // An input that takes one file is not given two: the page says which when
  // it sees the input, else the chooser refuses them itself.
  auto single = run({value(R"({"ok":false,"err":"single","input":"#hidden"})")},
                    [&] { return browser_upload_by_click_body(app, "embed-a", "#pick", {one, one}); });
  EXPECT_EQ(mcp_tool::failure_text(single.error()).shown(words_for_test()), "[error] #hidden 只收一个文件（没有 multiple），却给了 2 个");
  auto refuses = chooser_opens(false);
  auto unseen = run({value(R"({"ok":true})")}, [&] { return browser_upload_by_click_body(app, "embed-a", "#pick", {one, one}); });
  refuses.join();
  EXPECT_EQ(mcp_tool::failure_text(unseen.error()).shown(words_for_test()), "[error] #pick 只收一个文件（没有 multiple），却给了 2 个");
  auto several = chooser_opens(true);
  auto both = run({value(R"({"ok":true})")}, [&] { return browser_upload_by_click_body(app, "embed-a", "#pick", {one, one}); });
  several.join();
  ASSERT_TRUE(both.ok()) << both.error().text().shown(words_for_test());
  EXPECT_EQ((*both)["files"].dump(), R"(["one.txt","one.txt"])");
  // One click that opens two choosers (a second input opened once the first
  // has its files): both take them, and the answer lists each; the one
  // given several files that takes one is listed unanswered.
  auto twice = choosers_open({false, true});
  auto second = run({value(R"({"ok":true})")}, [&] { return browser_upload_by_click_body(app, "embed-a", "#pick", {one}); });
  twice.join();
  ASSERT_TRUE(second.ok()) << second.error().text().shown(words_for_test());
  EXPECT_EQ((*second)["choosers"].dump(), R"([{"files":["one.txt"],"multiple":false},{"files":["one.txt"],"multiple":true}])");
  auto mixed = choosers_open({false, true});
  // The first chooser takes one file and is given two, so it stays unanswered, while the second
  // takes both. One chooser that accepted the files is enough for the upload to succeed. In the
  // earlier case the only chooser refused them, and that was a failure.
  auto some = run({value(R"({"ok":true})")}, [&] { return browser_upload_by_click_body(app, "embed-a", "#pick", {one, one}); });
  mixed.join();
  ASSERT_TRUE(some.ok()) << some.error().text().shown(words_for_test());
  EXPECT_EQ((*some)["choosers"].dump(), R"([{"files":null,"multiple":false},{"files":["one.txt","one.txt"],"multiple":true}])");
  EXPECT_EQ((*some)["multiple"], true);
  // The answer is taken back after each upload: a chooser the page opens
  // later is the person's.
  using Answer = std::optional<std::vector<std::string>>;
  const auto full = std::filesystem::canonical(one).string();
  const std::vector<std::string> two{full, full};
  const Answer none;
  // Twelve entries are six uploads with two changes each: the answer laid out, then the answer
  // taken back. The six include the two that failed, so the withdrawal does not depend on success.
  // The upload without a chooser comes later and is checked on its own.
  EXPECT_EQ(views.view("embed-a")->chooser_answers,
            (std::vector<Answer>{std::vector<std::string>{full}, none, two, none, two, none, two, none,
                                 std::vector<std::string>{full}, none, two, none}));
  // The page reports a successful click, but that says nothing about a chooser. The operation
  // waits five seconds for one and then fails, and its answer must be withdrawn here too.
  auto no_chooser = run({value(R"({"ok":true})")},
                        [&] { return browser_upload_by_click_body(app, "embed-a", "#not-a-button", {one}); });
  EXPECT_EQ(mcp_tool::failure_text(no_chooser.error()).shown(words_for_test()), "[timeout] 点击 #not-a-button 后 5 秒内页面没有打开文件选择框（它可能不是上传按钮）；可先 "
                                "browser_find_file_inputs 找到 input 再用 browser_upload");
  EXPECT_EQ(views.view("embed-a")->chooser_files, std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST_F(Automation, LabelsAreGuardedAndWindowsUnsupported) {
  // The two refusals differ. A label outside the permitted prefixes is turned away as not
  // belonging to the browser at all, which keeps the tools off the program's main window. A
  // browser window with a permitted prefix passes that check and then fails because it cannot be
  // evaluated here.
  EXPECT_EQ(browser_click_body(app, "main", "a").error().text().shown(words_for_test()), "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");
  EXPECT_EQ(browser_snapshot_body(app, "extbrowser-w").error().text().shown(words_for_test()), browser::unsupported_on_platform("该窗口的求值").text().shown(words_for_test()));
  EXPECT_EQ(browser_extract_table_body(app, "extbrowser-w", std::nullopt).error().text().shown(words_for_test()), browser::unsupported_on_platform("该窗口的求值").text().shown(words_for_test()));
}

}  // namespace
}  // namespace brinvel::browsertest
