/*
 * Tracks which tabs are in design mode and passes on the picks their pages post. Starting records
 * the label before the picker script runs, so an immediate pick is already accepted; stopping
 * removes it before the stop script runs. The mutex is held only for each lookup or change, not
 * while a script is evaluated.
 */
#include "browser/design.h"

#include <mutex>
#include <set>

#include "browser/event_decls.h"
#include "base/json_access.h"
#include "base/text.h"
#include "browser/page_scripts.h"

namespace brinvel::browser {

namespace {
struct DesignSet {
  std::mutex mu;
  std::set<std::string> labels;
};
DesignSet& design_set() {
  static DesignSet d;
  return d;
}
}  // namespace

bool in_design_mode(const std::string& label) {
  std::lock_guard lk(design_set().mu);
  return design_set().labels.count(label) > 0;
}

S browser_design_mode_start(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  {
    std::lock_guard lk(design_set().mu);
    design_set().labels.insert(label);
  }
  return eval_in_browser_target(app, label, design_pick_script());
}

S browser_design_mode_stop(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  {
    std::lock_guard lk(design_set().mu);
    design_set().labels.erase(label);
  }
  return eval_in_browser_target(app, label, kPickStopScript);
}

S embed_design_pick(shell::AppHandle& app, const std::string& caller, const std::string& payload) {
  if (!text::starts_with(caller, kEmbedPrefix)) return err("仅嵌入面板可使用设计模式回传通道");
  if (payload.size() > kPickLimit)
    return err("选中内容过大（" + std::to_string(payload.size()) + " 字节，上限 " + std::to_string(kPickLimit) + "）");
  // A pick that arrives after design mode has ended is dropped with success, without being parsed.
  if (!in_design_mode(caller)) return ok_unit();
  auto parsed = parse_json(payload);
  if (!parsed.ok()) return err("选中 payload 非法 JSON: " + parsed.error().text());
  auto pick = decode<DesignPick>(*parsed);
  if (!pick.ok()) return err("选中内容不是设计模式的选中记录: " + pick.error().text());
  // The label comes from the calling view, replacing whatever the payload said.
  pick->label = caller;
  if (auto sent = app.emit(kDesignPick, *pick); !sent.ok())
    return err("广播设计模式选中事件失败: " + sent.error().text());
  return ok_unit();
}

}  // namespace brinvel::browser
