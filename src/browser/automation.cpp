#include "browser/automation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/json_access.h"
#include "base/text.h"
#include "browser/monitor.h"
#include "browser/page_answers.h"
#include "browser/page_keys.h"
#include "browser/tool_args.h"
#include "browser/url.h"
#include "pty_backend/codec.h"

namespace brinvel::browser {

namespace scripts {
#define BRINVEL_PAGE_SCRIPT(name)   \
  extern const char name[];         \
  extern const std::size_t name##_size;
BRINVEL_PAGE_SCRIPT(kAssert)
BRINVEL_PAGE_SCRIPT(kClickByText)
BRINVEL_PAGE_SCRIPT(kFillInput)
BRINVEL_PAGE_SCRIPT(kFindFileInputs)
BRINVEL_PAGE_SCRIPT(kPasteFile)
BRINVEL_PAGE_SCRIPT(kClickCenter)
BRINVEL_PAGE_SCRIPT(kExtract)
BRINVEL_PAGE_SCRIPT(kExtractTable)
BRINVEL_PAGE_SCRIPT(kHighlight)
BRINVEL_PAGE_SCRIPT(kHover)
BRINVEL_PAGE_SCRIPT(kListFrames)
BRINVEL_PAGE_SCRIPT(kPressKey)
BRINVEL_PAGE_SCRIPT(kScrollTo)
BRINVEL_PAGE_SCRIPT(kScrollToBottom)
BRINVEL_PAGE_SCRIPT(kScrollToElement)
BRINVEL_PAGE_SCRIPT(kSelect)
BRINVEL_PAGE_SCRIPT(kSnapshot)
BRINVEL_PAGE_SCRIPT(kStorageGet)
BRINVEL_PAGE_SCRIPT(kStorageSet)
BRINVEL_PAGE_SCRIPT(kSyntheticClick)
BRINVEL_PAGE_SCRIPT(kTap)
BRINVEL_PAGE_SCRIPT(kType)
BRINVEL_PAGE_SCRIPT(kWaitVisible)
BRINVEL_PAGE_SCRIPT(kMobileScore)
BRINVEL_PAGE_SCRIPT(kViewportReport)
BRINVEL_PAGE_SCRIPT(kSetInputFiles)
BRINVEL_PAGE_SCRIPT(kUploadByClick)
#undef BRINVEL_PAGE_SCRIPT
}  // namespace scripts

namespace {

using Subst = std::vector<std::pair<std::string, std::string>>;

std::string script(std::string_view name, const Subst& values = {}) { return fill_script(page_script(name), values); }

std::string js_bool(bool b) { return b ? "true" : "false"; }

// Objects the tools build are written with their keys in byte order.
Json sorted(Json j) { return sorted_keys(j); }

// A number a page answered, written back as the page wrote it: JSON from a
// page has no 1.0, so a whole number goes out as an integer.
Json page_number(double n) {
  if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9.0e15) return Json(static_cast<std::int64_t>(n));
  return Json(n);
}

}  // namespace

// Elements inside a closed shadow root are out of every page script's
// reach: a selector meant for one never matches, and the page says whether
// it has any (the monitor counts them as they are made), so a miss names
// them instead of leaving the caller to retry.
std::string closed_roots_note(shell::AppHandle& app, const std::string& label) {
  auto roots = eval_with_report(app, label, "(window.__brinvelMon&&window.__brinvelMon.closedRoots)||0", 1000, 0, false);
  if (!roots.ok() || !roots->is_number_integer() || roots->get<std::int64_t>() <= 0) return "";
  return "（页面有 " + std::to_string(roots->get<std::int64_t>()) +
         " 个封闭的 shadow root（mode: closed），页面脚本进不去，其中的元素等不到、也点不到）";
}

namespace {
const std::string& hops_miss_function();

// Where a frame-qualified selector's hops stopped short of a document, as
// the page reports it ({why, hop, tag, origin}); null when they did not.
Json frame_hops_miss(shell::AppHandle& app, const std::string& label, const std::string& selector) {
  if (selector.find(">>>") == std::string::npos) return nullptr;
  auto v = eval_with_report(app, label, hops_miss_function() + "(" + js_single_quote(selector) + ")", 1000, 0, false);
  if (!v.ok() || !v->is_object()) return nullptr;
  return *v;
}

std::string miss_text(const Json& miss, const char* key) {
  auto it = miss.find(key);
  return it != miss.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A frame of another origin: no page script enters its document.
std::string cross_origin_note(const Json& miss) {
  return "（框架「" + miss_text(miss, "hop") + "」是另一来源（" + miss_text(miss, "origin") +
         "）的页面，页面脚本进不去它的文档，其中的元素等不到、也点不到；可用 browser_navigate 单独打开它的地址）";
}
}  // namespace

std::optional<AppError> frame_miss_error(shell::AppHandle& app, const std::string& label, const std::string& selector) {
  Json miss = frame_hops_miss(app, label, selector);
  if (!miss.is_object()) return std::nullopt;
  std::string why = miss_text(miss, "why"), hop = miss_text(miss, "hop");
  if (why == "cross") return AppError::refused("元素所在的框架页面脚本进不去: " + selector + cross_origin_note(miss));
  if (why == "absent") return AppError::gone("未找到元素: " + selector + "（页面上没有框架「" + hop + "」）");
  if (why == "notframe")
    return AppError::gone("未找到元素: " + selector + "（「" + hop + "」是 <" + miss_text(miss, "tag") + ">，不是 iframe 或 frame）");
  if (why == "unloaded") return AppError::gone("未找到元素: " + selector + "（框架「" + hop + "」还没有文档）");
  return std::nullopt;
}

std::optional<AppError> cross_origin_wait(shell::AppHandle& app, const std::string& label, const std::string& selector) {
  Json miss = frame_hops_miss(app, label, selector);
  if (!miss.is_object() || miss_text(miss, "why") != "cross") return std::nullopt;
  return AppError::refused("等待不会成功: " + selector + cross_origin_note(miss));
}

AppError not_found_element(shell::AppHandle& app, const std::string& label, const std::string& selector) {
  if (auto framed = frame_miss_error(app, label, selector)) return *framed;
  return AppError::gone("未找到元素: " + selector + closed_roots_note(app, label));
}

namespace {

Json pointer_result() {
  Json j = Json::object();
  j["ok"] = true;
  j["method"] = "synthetic";
  j["trusted"] = false;
  return j;
}

}  // namespace

std::string js_number(double v) {
  if (v == 0) return "0";  // also -0
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf.data(), r.ptr);
}

std::string debug_opt(const std::optional<std::string>& v) {
  // The terminal codec owns the debug form of a text.
  return v ? "Some(" + pty_backend::codec::debug_str(*v) + ")" : "None";
}

namespace {
// The first element of one document or its open shadow roots: searched
// breadth first, the document before any shadow root; a selector the page
// cannot read throws as document.querySelector does.
constexpr std::string_view kInDocument =
    "function(d,s){var e=d.querySelector(s);if(e)return e;var q=[d];"
    "while(q.length){var all=q.shift().querySelectorAll('*');"
    "for(var i=0;i<all.length;i++){var r=all[i].shadowRoot;if(!r)continue;e=r.querySelector(s);if(e)return e;q.push(r);}}"
    "return null;}";

// A selector's hops: the parts between `>>>` (no CSS selector holds one
// outside a quoted string or an attribute's brackets, where it is left).
constexpr std::string_view kHops =
    "function(s){var p=[],c='',q=null,b=0;for(var i=0;i<s.length;i++){var h=s.charAt(i);"
    "if(q){c+=h;if(h==='\\\\'){c+=s.charAt(++i);}else if(h===q)q=null;continue;}"
    "if(h==='\"'||h===\"'\")q=h;else if(h==='[')b++;else if(h===']')b--;"
    "if(b<=0&&s.substr(i,3)==='>>>'){p.push(c.trim());c='';i+=2;continue;}c+=h;}p.push(c.trim());return p;}";

// Each hop but the last names a same-origin frame (found as any element is)
// whose document the next hop is looked up in; a plain selector is one hop,
// the top document. `where` gives that document and the last hop ({d, s}),
// for the tools that take every match; the lookup the first element of it.
// A frame that is not there, not loaded or of another origin ends the
// lookup with nothing.
const std::string& where_function() {
  static const std::string text =
      "(function(s){var one=" + std::string(kInDocument) + ",p=(" + std::string(kHops) +
      ")(String(s)),d=document;"
      "for(var i=0;i<p.length-1;i++){var f=one(d,p[i]),c=null;try{c=f&&f.contentDocument;}catch(x){}if(!c)return null;d=c;}"
      "return {d:d,s:p[p.length-1]};})";
  return text;
}

// Where an element's frames put its document's viewport in the tab:
// {x, y} to add to a point of the element's own getBoundingClientRect (0, 0
// in the top document), so a point is reported as the tab shows it.
constexpr std::string_view kFrameOffset =
    "(function(el){var x=0,y=0,w=el.ownerDocument.defaultView;"
    "while(w&&w!==window&&w.frameElement){var f=w.frameElement,b=f.getBoundingClientRect();"
    "x+=b.left+f.clientLeft;y+=b.top+f.clientTop;w=f.ownerDocument.defaultView;}return {x:x,y:y};})";

const std::string& lookup_function() {
  static const std::string text = "(function(s){var w=" + where_function() +
                                  "(s);return w?(" + std::string(kInDocument) + ")(w.d,w.s):null;})";
  return text;
}

// Where the hops of a selector stop short of a document, as the lookup
// walks them: {hop, why} for the first hop that names nothing ('absent'),
// an element that is no frame ('notframe', with its tag), a frame with no
// document yet ('unloaded'), or one whose document is of another origin
// ('cross', with the origin its address names); null when every frame hop
// leads to a document, or the selector is unreadable (the tools say that).
const std::string& hops_miss_function() {
  static const std::string text =
      "(function(s){var one=" + std::string(kInDocument) + ",p=(" + std::string(kHops) +
      ")(String(s)),d=document;"
      "for(var i=0;i<p.length-1;i++){var f=null,hop=p.slice(0,i+1).join(' >>> ');try{f=one(d,p[i]);}catch(x){return null;}"
      "if(!f)return {hop:hop,why:'absent'};var t=f.tagName;"
      "if(t!=='IFRAME'&&t!=='FRAME')return {hop:hop,why:'notframe',tag:String(t).toLowerCase()};"
      "var c=null;try{c=f.contentDocument;}catch(x){}"
      "if(!c){if(!f.contentWindow)return {hop:hop,why:'unloaded'};var o='null';"
      "try{o=f.srcdoc?'null':new URL(f.getAttribute('src')||'about:blank',d.baseURI).origin;}catch(x){o='null';}"
      "return {hop:hop,why:'cross',origin:o};}d=c;}"
      "return null;})";
  return text;
}

// Every document the tools reach (the top one and each same-origin frame's,
// nested ones and those inside shadow roots included) and their open shadow
// roots: {roots:[{root, all, frame, el}], cut}. `frame` is the reference the
// lookup above resolves to the frame the root is in (null: the top
// document), `el` the frame's element; `all` the root's elements; `shut`
// the frames of another origin met on the way ({frame, origin}: listed, so
// what is in them is not taken for absent; 20 at most). Stops
// (cut) once the clock passes `until` (0: never). A frame without an id of
// its own is named by its data-brinvel-frame mark, escaped as the page may
// have written it, and only while the mark leads back to that frame: two
// frames marked alike (by the page, or a copied element) get a fresh one.
const std::string& roots_function() {
  static const std::string text =
      "(function(until){var one=" + std::string(kInDocument) +
      ",docs=[{d:document,frame:null,el:null}],out=[],shut=[],cut=false,seq=0;"
      "function ref(f,d){var t=f.tagName.toLowerCase();var r=f.id?t+'#'+CSS.escape(f.id):null;if(r&&one(d,r)===f)return r;"
      "function by(k){return t+'[data-brinvel-frame=\"'+CSS.escape(k)+'\"]';}"
      "var k=f.getAttribute('data-brinvel-frame');if(k!==null&&one(d,by(k))===f)return by(k);"
      "do{k=Date.now().toString(36)+'-'+(seq++);}while(one(d,by(k)));f.setAttribute('data-brinvel-frame',k);return by(k);}"
      "for(var x=0;x<docs.length&&!cut;x++){var at=docs[x],roots=[at.d];"
      "for(var q=0;q<roots.length&&!cut;q++){var root=roots[q],all=root.getElementsByTagName?root.getElementsByTagName('*'):root.querySelectorAll('*');"
      "out.push({root:root,all:all,frame:at.frame,el:at.el});"
      "for(var i=0;i<all.length;i++){if((i&1023)===1023&&until&&Date.now()>until){cut=true;break;}var e=all[i];if(e.shadowRoot)roots.push(e.shadowRoot);"
      "if(e.tagName==='IFRAME'||e.tagName==='FRAME'){var c=null;try{c=e.contentDocument;}catch(y){}"
      "if(c&&c.documentElement)docs.push({d:c,frame:(at.frame?at.frame+' >>> ':'')+ref(e,at.d),el:e});"
      "else if(!c&&e.contentWindow&&shut.length<20){var o='null';try{o=e.srcdoc?'null':new URL(e.getAttribute('src')||'about:blank',at.d.baseURI).origin;}catch(z){}"
      "shut.push({frame:(at.frame?at.frame+' >>> ':'')+ref(e,at.d),origin:o});}}}}}"
      "return {roots:out,cut:cut,shut:shut};})";
  return text;
}
}  // namespace

std::string element_lookup(std::string_view quoted_selector) {
  return lookup_function() + "(" + std::string(quoted_selector) + ")";
}

std::string fill_script(std::string_view tmpl, const Subst& given) {
  Subst values = given;
  values.emplace_back("FIND", lookup_function());
  values.emplace_back("WHERE", where_function());
  values.emplace_back("OFFSET", std::string(kFrameOffset));
  values.emplace_back("ROOTS", roots_function());
  values.emplace_back("KEYS", std::string(page_keys_script()));
  // One pass over the template, so a value that happens to contain a
  // placeholder's name is never substituted again.
  std::string out;
  out.reserve(tmpl.size() + 64);
  size_t i = 0;
  while (i < tmpl.size()) {
    bool hit = false;
    if (tmpl.compare(i, 2, "__") == 0) {
      for (auto& [name, value] : values) {
        std::string key = "__" + name + "__";
        if (tmpl.compare(i, key.size(), key) == 0) {
          out += value;
          i += key.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += tmpl[i++];
  }
  return out;
}

std::string_view page_script(std::string_view name) {
  using namespace scripts;
  struct Entry {
    std::string_view name;
    const char* text;
    const std::size_t* size;
  };
  static const Entry table[] = {
      {"assert", kAssert, &kAssert_size},
      {"click_by_text", kClickByText, &kClickByText_size},
      {"click_center", kClickCenter, &kClickCenter_size},
      {"fill_input", kFillInput, &kFillInput_size},
      {"find_file_inputs", kFindFileInputs, &kFindFileInputs_size},
      {"paste_file", kPasteFile, &kPasteFile_size},
      {"extract", kExtract, &kExtract_size},
      {"extract_table", kExtractTable, &kExtractTable_size},
      {"highlight", kHighlight, &kHighlight_size},
      {"hover", kHover, &kHover_size},
      {"list_frames", kListFrames, &kListFrames_size},
      {"press_key", kPressKey, &kPressKey_size},
      {"scroll_to", kScrollTo, &kScrollTo_size},
      {"scroll_to_bottom", kScrollToBottom, &kScrollToBottom_size},
      {"scroll_to_element", kScrollToElement, &kScrollToElement_size},
      {"select", kSelect, &kSelect_size},
      {"snapshot", kSnapshot, &kSnapshot_size},
      {"storage_get", kStorageGet, &kStorageGet_size},
      {"storage_set", kStorageSet, &kStorageSet_size},
      {"synthetic_click", kSyntheticClick, &kSyntheticClick_size},
      {"tap", kTap, &kTap_size},
      {"type", kType, &kType_size},
      {"wait_visible", kWaitVisible, &kWaitVisible_size},
      {"mobile_score", kMobileScore, &kMobileScore_size},
      {"viewport_report", kViewportReport, &kViewportReport_size},
      {"set_input_files", kSetInputFiles, &kSetInputFiles_size},
      {"upload_by_click", kUploadByClick, &kUploadByClick_size},
  };
  for (auto& e : table)
    if (e.name == name) {
      std::string_view s(e.text, *e.size);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.remove_suffix(1);
      return s;
    }
  return {};
}

// ---- keys -------------------------------------------------------------------

std::optional<KeyCombo> parse_key_combo(std::string_view combo) {
  std::vector<std::string> parts;
  for (auto piece : text::split(combo, '+')) {
    auto t = std::string(text::trim(piece));
    if (!t.empty()) parts.push_back(t);
  }
  if (parts.empty()) return std::nullopt;
  KeyCombo k;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = ascii_lower(parts[i]);
    if (m == "alt") k.modifiers |= 1;
    else if (m == "ctrl" || m == "control") k.modifiers |= 2;
    else if (m == "meta" || m == "cmd" || m == "win") k.modifiers |= 4;
    else if (m == "shift") k.modifiers |= 8;
    else return std::nullopt;
  }
  const std::string& raw = parts.back();
  auto key = ascii_lower(raw);
  struct Named {
    std::initializer_list<std::string_view> names;
    const char* key;
    const char* code;
    int key_code;
  };
  static const Named named[] = {
      {{"enter", "return"}, "Enter", "Enter", 13},
      {{"tab"}, "Tab", "Tab", 9},
      {{"escape", "esc"}, "Escape", "Escape", 27},
      {{"backspace"}, "Backspace", "Backspace", 8},
      {{"delete", "del"}, "Delete", "Delete", 46},
      {{"space"}, " ", "Space", 32},
      {{"arrowup", "up"}, "ArrowUp", "ArrowUp", 38},
      {{"arrowdown", "down"}, "ArrowDown", "ArrowDown", 40},
      {{"arrowleft", "left"}, "ArrowLeft", "ArrowLeft", 37},
      {{"arrowright", "right"}, "ArrowRight", "ArrowRight", 39},
      {{"home"}, "Home", "Home", 36},
      {{"end"}, "End", "End", 35},
      {{"pageup"}, "PageUp", "PageUp", 33},
      {{"pagedown"}, "PageDown", "PageDown", 34},
  };
  for (auto& n : named)
    for (auto name : n.names)
      if (key == name) {
        k.key = n.key;
        k.code = n.code;
        k.key_code = n.key_code;
        return k;
      }
  if (raw.size() == 1) {
    unsigned char c = static_cast<unsigned char>(raw[0]);
    if (std::isalpha(c) && c < 0x80) {
      char up = static_cast<char>(std::toupper(c));
      k.key = raw;
      k.code = std::string("Key") + up;
      k.key_code = up;
      return k;
    }
    if (std::isdigit(c)) {
      k.key = raw;
      k.code = std::string("Digit") + raw;
      k.key_code = c;
      return k;
    }
  }
  return std::nullopt;
}

std::string key_edit_op(const KeyCombo& k) {
  // The key's own character; Shift alone does not stop it.
  if (k.key.size() == 1 && (k.modifiers & ~8) == 0) return "insert";
  if (k.modifiers != 0) return "none";
  if (k.key == "Backspace") return "backspace";
  if (k.key == "Delete") return "delete";
  return "none";
}

// ---- pointer ------------------------------------------------------------------

std::string build_synthetic_click_script(std::string_view element_expr, double x, double y) {
  return script("synthetic_click", {{"ELEMENT", std::string(element_expr)}, {"X", js_number(x)}, {"Y", js_number(y)}});
}

Json highlight_point(shell::AppHandle& app, const std::string& label, double x, double y) {
  auto v = eval_value(app, label, script("highlight", {{"X", js_number(x)}, {"Y", js_number(y)}}));
  if (!v.ok()) return nullptr;
  return *v;
}

R<Json> synthetic_click_at(shell::AppHandle& app, const std::string& label, double x, double y,
                           std::string_view tool) {
  std::string expr = "document.elementFromPoint(" + js_number(x) + "," + js_number(y) + ")";
  TRY_ASSIGN(auto v, eval_value(app, label, build_synthetic_click_script(expr, x, y)));
  if (v.is_null())
    return err(AppError::gone("(" + js_number(x) + ", " + js_number(y) + ") 处没有元素（坐标是否超出视口?）"));
  TRY_ASSIGN(auto clicked, page_answer<page_answers::ClickAnswer>(v, tool));
  Json j = pointer_result();
  j["x"] = x;
  j["y"] = y;
  j["tag"] = clicked.tag;
  return sorted(j);
}

R<Json> browser_click_body(shell::AppHandle& app, const std::string& label, const std::string& selector) {
  TRY(require_preview_or_embed_label(label));
  std::string sel = js_single_quote(selector);
  TRY_ASSIGN(auto found, eval_value(app, label, script("click_center", {{"SEL", sel}})));
  if (found.is_null()) return err(not_found_element(app, label, selector));
  TRY_ASSIGN(auto centre, page_answer<page_answers::CentreAnswer>(found, "browser_click"));
  double x = centre.x, y = centre.y;
  TRY_ASSIGN(auto clicked, eval_value(app, label, build_synthetic_click_script(element_lookup(sel), x, y)));
  if (clicked.is_null()) return err(not_found_element(app, label, selector));
  TRY(page_answer<page_answers::ClickAnswer>(clicked, "browser_click"));
  Json j = pointer_result();
  j["selector"] = selector;
  // The events carry the point in the element's own document; the answer
  // gives it as the tab shows it, where browser_click_at would hit it.
  j["x"] = x + centre.dx;
  j["y"] = y + centre.dy;
  return sorted(j);
}

R<Json> browser_click_at_body(shell::AppHandle& app, const std::string& label, double x, double y) {
  TRY(require_preview_or_embed_label(label));
  Json hit = highlight_point(app, label, x, y);
  TRY_ASSIGN(auto j, synthetic_click_at(app, label, x, y, "browser_click_at"));
  j["hit"] = std::move(hit);
  return sorted(j);
}

R<Json> browser_tap_body(shell::AppHandle& app, const std::string& label, double x, double y) {
  TRY(require_preview_or_embed_label(label));
  Json hit = highlight_point(app, label, x, y);
  TRY_ASSIGN(auto v, eval_value(app, label, script("tap", {{"X", js_number(x)}, {"Y", js_number(y)}})));
  if (v.is_null()) return err(AppError::gone("(" + js_number(x) + ", " + js_number(y) + ") 处没有元素"));
  TRY_ASSIGN(auto tapped, page_answer<page_answers::TapAnswer>(v, "browser_tap"));
  Json j;
  if (tapped.touch) {
    j = pointer_result();
    j["method"] = "synthetic-touch";
    j["x"] = x;
    j["y"] = y;
    j["tag"] = tapped.tag;
  } else {
    TRY_ASSIGN(j, synthetic_click_at(app, label, x, y, "browser_tap"));
  }
  j["hit"] = std::move(hit);
  return sorted(j);
}

R<Json> browser_hover_body(shell::AppHandle& app, const std::string& label, const std::string& selector) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto v, eval_value(app, label, script("hover", {{"SEL", js_single_quote(selector)}})));
  if (v.is_null()) return err(not_found_element(app, label, selector));
  TRY_ASSIGN(auto hovered, page_answer<page_answers::HoverAnswer>(v, "browser_hover"));
  Json j = pointer_result();
  j["selector"] = selector;
  j["x"] = page_number(hovered.x);
  j["y"] = page_number(hovered.y);
  return sorted(j);
}

// ---- keyboard -----------------------------------------------------------------

R<Json> browser_type_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                          const std::string& text) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto v, eval_value(app, label,
                                script("type", {{"SEL", js_single_quote(selector)}, {"TEXT", js_single_quote(text)}})));
  if (v.is_null()) return err(not_found_element(app, label, selector));
  TRY_ASSIGN(auto typed, page_answer<page_answers::TypeAnswer>(v, "browser_type"));
  if (!typed.ok) return err("无法输入到 " + selector + ": " + typed.reason.value_or("未知原因"));
  Json j = pointer_result();
  j["selector"] = selector;
  return sorted(j);
}

R<Json> browser_press_key_body(shell::AppHandle& app, const std::string& label, const std::string& key) {
  TRY(require_preview_or_embed_label(label));
  auto combo = parse_key_combo(key);
  if (!combo)
    return err("无法识别的按键: " + key + "（支持 Enter/Tab/Escape/Arrow*/Home/End/单字符 + Ctrl/Shift/Alt/Meta 组合）");
  std::string op = key_edit_op(*combo);
  int m = combo->modifiers;
  TRY_ASSIGN(auto v, eval_value(app, label,
                                script("press_key", {{"KEY", js_single_quote(combo->key)},
                                                     {"OP", js_single_quote(op)},
                                                     {"CODE", js_single_quote(combo->code)},
                                                     {"KEYCODE", std::to_string(combo->key_code)},
                                                     {"ALT", js_bool(m & 1)},
                                                     {"CTRL", js_bool(m & 2)},
                                                     {"META", js_bool(m & 4)},
                                                     {"SHIFT", js_bool(m & 8)}})));
  if (v.is_null()) return err(std::string("页面没有可接收按键的元素"));
  TRY_ASSIGN(auto pressed, page_answer<page_answers::KeyAnswer>(v, "browser_press_key"));
  bool edited = pressed.edited;
  Json j = pointer_result();
  j["key"] = key;
  j["target"] = pressed.tag;
  j["editOp"] = op;
  j["edited"] = edited;
  j["textInserted"] = edited && op == "insert";
  return sorted(j);
}

// ---- scroll, select, wait ---------------------------------------------------------

R<Json> browser_scroll_body(shell::AppHandle& app, const std::string& label, const std::optional<std::string>& selector,
                            bool to_bottom, std::optional<double> x, std::optional<double> y) {
  TRY(require_preview_or_embed_label(label));
  Json v;
  if (selector) {
    TRY_ASSIGN(v, eval_value(app, label, script("scroll_to_element", {{"SEL", js_single_quote(*selector)}})));
    if (v == Json(false)) {
      if (auto framed = frame_miss_error(app, label, *selector)) return err(*framed);
      return err(AppError::gone("滚动目标未找到: selector=" + debug_opt(selector)));
    }
  } else if (to_bottom) {
    TRY_ASSIGN(v, eval_value(app, label, script("scroll_to_bottom")));
  } else {
    TRY_ASSIGN(v, eval_value(app, label, script("scroll_to", {{"X", js_number(x.value_or(0))}, {"Y", js_number(y.value_or(0))}})));
  }
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

R<Json> browser_select_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                            const std::string& value) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto v, eval_value(app, label,
                                script("select", {{"SEL", js_single_quote(selector)}, {"VALUE", js_single_quote(value)}})));
  if (v != Json(true)) {
    if (auto framed = frame_miss_error(app, label, selector)) return err(*framed);
    return err("选择失败（元素未找到 / 无此 value）: selector=" + selector + " value=" + value);
  }
  Json j = Json::object();
  j["ok"] = true;
  j["selector"] = selector;
  j["value"] = value;
  return j;
}

R<Json> browser_wait_for_body(shell::AppHandle& app, const std::string& label, const WaitArgs& a) {
  TRY(require_preview_or_embed_label(label));
  std::string cond;
  if (a.selector) {
    cond = script("wait_visible", {{"SEL", js_single_quote(*a.selector)}});
    if (a.state && *a.state == "hidden") cond = "!" + cond;
  } else if (a.url_contains) {
    cond = "(location.href.indexOf(" + js_single_quote(*a.url_contains) + ")>=0)";
  } else {
    cond = "(document.readyState==='complete')";
  }
  std::uint64_t limit = std::clamp<std::uint64_t>(a.timeout_ms.value_or(10000), 1000, 300000);
  auto start = std::chrono::steady_clock::now();
  // A selector the page cannot read will never match: said at once.
  if (a.selector) {
    auto why = eval_with_report(app, label,
                                "(function(){try{" + element_lookup(js_single_quote(*a.selector)) +
                                    ";return null;}catch(e){return String(e&&e.message||e);}})()",
                                limit, limit, false);
    if (!why.ok() && why.error().kind() == AppError::Kind::Gone) return err(why.error());
    if (why.ok() && why->is_string())
      return err("选择器无效，等待不会成功: " + *a.selector + "（" + why->get<std::string>() + "）");
    // A frame of another origin stays closed to page scripts however long
    // the wait: said at once.
    if (auto cross = cross_origin_wait(app, label, *a.selector)) return err(*cross);
  }
  auto waited = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  for (;;) {
    // Each look gets at most the time left, so a page that does not answer
    // (still loading, busy) cannot carry the wait past its limit; it looks at
    // what is parsed so far, and the next look sees more. A tab that is gone
    // will not meet the condition later either.
    auto left = limit - std::min(limit, waited()) + 1;
    auto v = eval_with_report(app, label, cond, left, left, false);
    if (v.ok() && *v == Json(true)) {
      Json j = Json::object();
      j["ok"] = true;
      j["waitedMs"] = waited();
      return j;
    }
    if (!v.ok() && v.error().kind() == AppError::Kind::Gone) return err(v.error());
    auto spent = waited();
    if (spent >= limit) {
      std::string closed = a.selector ? closed_roots_note(app, label) : "";
      return err(AppError::timed_out("等待条件超时（" + std::to_string(limit) + "ms）：selector=" + debug_opt(a.selector) +
                 " state=" + debug_opt(a.state) + " url_contains=" + debug_opt(a.url_contains) + closed));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(200, limit - spent)));
  }
}

// ---- dialogs, frames, assertions ----------------------------------------------------

R<Json> browser_handle_dialog_body(shell::AppHandle& app, const std::string& label, bool accept,
                                   const std::optional<std::string>& prompt_text, std::optional<bool> open_popups) {
  TRY(require_preview_or_embed_label(label));
  set_panel_dialog(label, accept, prompt_text, open_popups);
  // The view answers every later dialog by it, in every frame and document;
  // the answer stands in the record for a view made again later.
  if (auto* views = child_views(app); views && views->exists(label))
    (void)views->set_dialog_policy(label, panel_dialog_policy(label));
  Json j = Json::object();
  j["accept"] = accept;
  j["label"] = label;
  j["ok"] = true;
  j["openPopups"] = panel_popups_allowed(label);
  return j;
}

R<Json> browser_list_frames_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto v, eval_value(app, label, script("list_frames")));
  Json j = Json::object();
  j["count"] = v.is_array() ? v.size() : 0;
  j["frames"] = std::move(v);
  j["label"] = label;
  return j;
}

R<Json> browser_assert_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& assertions) {
  TRY(require_preview_or_embed_label(label));
  if (assertions.empty()) return err(std::string("assertions 不能为空"));
  TRY_ASSIGN(auto items, page_items<tool_args::AssertItem>(assertions, "断言"));
  Json list = Json::array();
  for (auto& a : items) list.push_back(std::move(a));
  TRY_ASSIGN(auto v, eval_value(app, label, script("assert", {{"LIST", js_single_quote(list.dump())}})));
  // The results go to the caller as the page wrote them; each is read by its
  // record only to count the ones that hold.
  if (!v.is_array()) return err("browser_assert: 页面脚本 assert.js 的回答不是结果列表: " + v.dump());
  std::size_t total = v.size(), passed = 0;
  for (auto& r : v) {
    TRY_ASSIGN(auto result, page_answer<page_answers::AssertAnswer>(r, "browser_assert"));
    if (result.pass) ++passed;
  }
  Json j = Json::object();
  j["failed"] = total - passed;
  j["label"] = label;
  j["ok"] = total == passed;
  j["passed"] = passed;
  j["results"] = std::move(v);
  return j;
}

// ---- extraction and snapshot -----------------------------------------------------------

R<Json> browser_extract_table_body(shell::AppHandle& app, const std::string& label,
                                   const std::optional<std::string>& selector) {
  TRY(require_preview_or_embed_label(label));
  std::string sel = selector && !selector->empty() ? js_single_quote(*selector) : "null";
  TRY_ASSIGN(auto v, eval_value(app, label, script("extract_table", {{"SEL", sel}})));
  if (v.is_null()) {
    if (selector && !selector->empty()) return err(not_found_element(app, label, *selector));
    return err(AppError::gone(std::string("未找到 <table>")));
  }
  Json j = Json::object();
  j["label"] = label;
  j["table"] = std::move(v);
  return j;
}

R<Json> browser_extract_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& fields,
                             const std::optional<std::string>& container, std::optional<std::uint64_t> limit) {
  TRY(require_preview_or_embed_label(label));
  if (fields.empty()) return err(std::string("fields 不能为空（每项 {name, selector, attr?}）"));
  Json spec = Json::object();
  spec["container"] = container ? Json(*container) : Json(nullptr);
  TRY_ASSIGN(auto items, page_items<tool_args::ExtractField>(fields, "字段"));
  spec["fields"] = Json::array();
  for (auto& f : items) spec["fields"].push_back(std::move(f));
  spec["limit"] = limit ? Json(*limit) : Json(nullptr);
  std::string text;
  try {
    text = spec.dump();
  } catch (const std::exception& e) {
    return err(std::string("序列化 fields 失败: ") + e.what());
  }
  // A page of any size answers within the limit: the rows are read up to a
  // count and a time of the page's own, and the answer says where it stopped.
  TRY_ASSIGN(auto v, eval_value(app, label, script("extract", {{"SPEC", js_single_quote(text)},
                                                               {"ROWS", std::to_string(kExtractRows)},
                                                               {"BUDGET", std::to_string(kPageScanMs)}})));
  TRY_ASSIGN(auto got, page_answer<page_answers::ExtractAnswer>(v, "browser_extract"));
  const Json& rows = got.rows;
  Json j = Json::object();
  j["count"] = rows.is_array() ? rows.size() : 1;
  j["data"] = rows;
  j["label"] = label;
  if (rows.is_array() && got.total) {
    auto total = *got.total;
    j["total"] = total;
    if (total > rows.size()) {
      j["truncated"] = true;
      j["note"] = "只取了前 " + std::to_string(rows.size()) + " 个（共 " + std::to_string(total) +
                  " 个匹配 container 的元素）：用 limit 指定要几个（上限照样受页面扫描时间约束），或把 container "
                  "写得更具体只取需要的部分。";
    }
  }
  return j;
}

// ---- web storage ---------------------------------------------------------------------

namespace {
// "session" exactly selects the session storage; anything else the local one.
std::string storage_kind(const std::optional<std::string>& kind) { return kind && *kind == "session" ? "session" : "local"; }
std::string storage_object(const std::string& kind) { return kind == "session" ? "'sessionStorage'" : "'localStorage'"; }
}  // namespace

R<Json> browser_storage_get_body(shell::AppHandle& app, const std::string& label, const std::optional<std::string>& kind) {
  TRY(require_preview_or_embed_label(label));
  std::string k = storage_kind(kind);
  TRY_ASSIGN(auto v, eval_value(app, label, script("storage_get", {{"STORE", storage_object(k)}})));
  Json j = Json::object();
  j["items"] = std::move(v);
  j["kind"] = k;
  j["label"] = label;
  return j;
}

R<Json> browser_storage_set_body(shell::AppHandle& app, const std::string& label, const Json& items,
                                 const std::optional<std::string>& kind, bool clear) {
  TRY(require_preview_or_embed_label(label));
  Json data = items;
  if (items.is_string()) {
    auto parsed = parse_json(items.get<std::string>());
    if (!parsed.ok()) return err("items 是字符串但不是合法 JSON 对象: " + parsed.error().text());
    data = *parsed;
  }
  if (!data.is_object()) return err(std::string("items 必须是 { 键: 字符串值 } 对象"));
  std::string text;
  try {
    text = data.dump();
  } catch (const std::exception& e) {
    return err(std::string("序列化 items 失败: ") + e.what());
  }
  std::string k = storage_kind(kind);
  TRY_ASSIGN(auto n, eval_value(app, label,
                                script("storage_set", {{"STORE", storage_object(k)},
                                                       {"CLEAR", clear ? "s.clear();" : ""},
                                                       {"ITEMS", js_single_quote(text)}})));
  Json j = Json::object();
  j["count"] = std::move(n);
  j["kind"] = k;
  j["label"] = label;
  j["ok"] = true;
  return j;
}

R<Json> browser_snapshot_body(shell::AppHandle& app, const std::string& label) {
  TRY(require_preview_or_embed_label(label));
  TRY_ASSIGN(auto v, eval_value(app, label, script("snapshot", {{"BUDGET", std::to_string(kPageScanMs)}})));
  TRY_ASSIGN(auto scan, page_answer<page_answers::SnapshotAnswer>(v, "browser_snapshot"));
  Json page = std::move(scan.page);
  // Frames of another origin are named, so what is in them is not taken
  // for absent.
  if (scan.shut.is_array() && !scan.shut.empty()) page["crossOriginFrames"] = std::move(scan.shut);
  // The page says whether its scan covered every element; a cut one says so.
  if (scan.cut) {
    page["truncated"] = true;
    page["note"] = "页面很大（" + std::to_string(scan.elements) +
                   " 个元素），clickables 只扫描了前面一部分；各列表仍有 40/60 的限量。要找具体元素请用 browser_extract / "
                   "browser_eval_result 按选择器取。";
  }
  return page;
}

}  // namespace brinvel::browser
