/*
 * Turns the actions recorded for a tab into a Playwright test and plays them back in the tab.
 * Actions are JSON objects with a type and, depending on it, a selector, url, value, href or text;
 * they come from the tab's panel record, or from the caller for a replay. Both uses pass through
 * replayable_actions first, so step numbers refer to the filtered list. The public calls that take
 * a label check it before touching the record. A replay waits between steps, gathers failures and
 * continues to the end rather than stopping at the first one.
 */
#include "browser/recording.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "browser/automation.h"
#include "browser/monitor.h"
#include "browser/tabs.h"

namespace brinvel::browser {

namespace {

// A missing key, a value that is not a string and an action that is not an object all give "", so
// callers need only test for empty. The contains check must come first, as operator[] on a const
// Json may not be used with an absent key.
std::string member(const Json& a, const char* key) {
  if (a.is_object() && a.contains(key) && a[key].is_string()) return a[key].get<std::string>();
  return "";
}

// Backslashes doubled first, then single quotes escaped; nothing else.
std::string flow_literal(const std::string& s) {
  std::string out;
  // One pass over the input, so the backslash added before a quote is not doubled itself: it's
  // becomes it\'s.
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

void pause_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns a copy of the list, empty when the label has no record.
std::vector<Json> recorded(const std::string& label) {
  auto rec = panel_record(label);
  return rec ? rec->actions : std::vector<Json>{};
}

}  // namespace

// Drops actions on the browser's own injected elements, such as the picker's
// #__brinvelPickOverlay, which are not part of the page. Actions without a selector, like goto,
// are kept.
std::vector<Json> replayable_actions(const std::vector<Json>& actions) {
  std::vector<Json> out;
  for (auto& a : actions)
    if (!text::starts_with(member(a, "selector"), "#__brinvel")) out.push_back(a);
  return out;
}

// A given list wins even when it is empty; the recording is used only when none was passed.
std::vector<Json> replayed_steps(const std::string& label, const std::optional<std::vector<Json>>& given) {
  return replayable_actions(given ? *given : recorded(label));
}

// Steps without the selector or url they need, and types not listed here, are left out of the
// script without an error.
std::string recorded_flow_script(const std::vector<Json>& actions) {
  std::vector<std::string> lines = {"import { test, expect } from '@playwright/test';", "",
                                    "test('recorded flow', async ({ page }) => {"};
  std::optional<std::string> last_goto;
  for (auto& a : actions) {
    std::string type = member(a, "type"), sel = member(a, "selector");
    if (type == "goto" || type == "navigate") {
      std::string url = member(a, "url");
      // Compares with the last goto written, even if clicks came between: A, A, B, A gives A, B,
      // A. The first url passes because an empty optional differs from any string.
      if (!url.empty() && url != last_goto) {
        lines.push_back("  await page.goto('" + flow_literal(url) + "');");
        last_goto = url;
      }
    } else if (type == "click") {
      if (!sel.empty()) lines.push_back("  await page.click('" + flow_literal(sel) + "');");
    } else if (type == "input") {
      if (!sel.empty()) lines.push_back("  await page.fill('" + flow_literal(sel) + "', '" + flow_literal(member(a, "value")) + "');");
    }
  }
  lines.push_back("});");
  std::string out;
  // Newlines go between lines only, so the text ends with the closing bracket line and no line
  // break.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

R<Json> browser_recording_get(const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  auto actions = replayable_actions(recorded(label));
  Json j = Json::object();
  j["actions"] = actions;
  j["label"] = label;
  j["playwright"] = recorded_flow_script(actions);
  return j;
}

R<Json> browser_recording_clear(const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  clear_panel_actions(label);
  Json j = Json::object();
  j["cleared"] = true;
  j["label"] = label;
  return j;
}

// Blocks for the whole replay, including its pauses. An error result means a bad label or nothing
// to replay; failed steps are listed in the returned object instead.
R<Json> browser_recording_replay_body(shell::AppHandle& app, const std::string& label,
                                      const std::optional<std::vector<Json>>& given,
                                      std::optional<std::uint64_t> delay_ms) {
  TRY(require_preview_or_embed_label(label));
  auto actions = replayed_steps(label, given);
  if (actions.empty()) return err(std::string("没有可重放的操作（未录制或未传 actions）"));
  std::uint64_t delay = delay_ms.value_or(300);
  // A page load gets at least 900 ms: the default delay of 300 waits 900, a delay of 2000 waits
  // 2000.
  std::uint64_t load_wait = std::max<std::uint64_t>(delay, 900);
  std::string last_loaded;
  std::size_t done = 0;
  Json recovered = Json::array(), errors = Json::array();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Json& a = actions[i];
    std::string type = member(a, "type"), sel = member(a, "selector");
    // The steps run in a lambda so that TRY and return leave only the current step, not the whole
    // replay.
    auto step = [&]() -> S {
      if (type == "goto" || type == "navigate") {
        std::string url = member(a, "url");
        if (url.empty()) return err(std::string("goto 缺少 url"));
        // A goto to the url the previous goto loaded is skipped and counts as done, which avoids
        // reloading the page and losing its state.
        if (url == last_loaded) return ok_unit();
        last_loaded = url;
        auto r = browser_navigate(app, label, url);
        pause_ms(load_wait);
        return r;
      }
      if (type == "click") {
        if (sel.empty()) return err(std::string("缺少 selector"));
        // A click has up to three ways: the selector, then the recorded href, then the recorded
        // text. The text is used only when there is no href, and a failing navigation to the href
        // ends the step with that error.
        auto clicked = browser_click_body(app, label, sel);
        if (clicked.ok()) return ok_unit();
        std::string href = member(a, "href"), txt = member(a, "text");
        if (!href.empty()) {
          TRY(browser_navigate(app, label, href));
          Json r = Json::object();
          r["href"] = href;
          r["step"] = i;
          r["via"] = "href";
          recovered.push_back(std::move(r));
          pause_ms(load_wait);
          return ok_unit();
        }
        if (!txt.empty()) {
          auto v = eval_value(app, label, fill_script(page_script("click_by_text"), {{"TEXT", js_single_quote(txt)}}));
          // Only a JSON true from the page script counts as a click; any other value is reported
          // as not found.
          if (v.ok() && *v == Json(true)) {
            Json r = Json::object();
            r["step"] = i;
            r["text"] = txt;
            r["via"] = "text";
            recovered.push_back(std::move(r));
            return ok_unit();
          }
          return err(clicked.error().text() + "; 文本兜底失败: " + (v.ok() ? "按文本未找到可点击元素: " + txt : v.error().text()));
        }
        return err(clicked.error());
      }
      if (type == "input") {
        if (sel.empty()) return err(std::string("缺少 selector"));
        TRY_ASSIGN(auto v, eval_value(app, label,
                                      fill_script(page_script("fill_input"), {{"SEL", js_single_quote(sel)},
                                                                              {"VALUE", js_single_quote(member(a, "value"))}})));
        if (v == Json(true)) return ok_unit();
        return err("元素未找到: " + sel);
      }
      return err("未知操作类型: " + type);
    };
    // A step saved by its href or text counts in done as well as in recovered, so done plus the
    // number of errors equals total.
    if (auto r = step(); r.ok()) {
      ++done;
    } else {
      Json e = Json::object();
      e["error"] = r.error().text();
      e["selector"] = sel;
      e["step"] = i;
      e["type"] = type;
      errors.push_back(std::move(e));
    }
    // No pause after the last step, where nothing follows to wait for.
    if (i + 1 < actions.size()) pause_ms(delay);
  }
  Json j = Json::object();
  j["done"] = done;
  j["errors"] = errors;
  j["label"] = label;
  j["ok"] = errors.empty();
  j["recovered"] = recovered;
  j["total"] = actions.size();
  return j;
}

}  // namespace brinvel::browser
