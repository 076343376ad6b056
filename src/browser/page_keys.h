#pragma once
// The keys of the browser tools' nested records (the items of their array
// fields: assertions, extracted fields, mock rules) as the page scripts read
// them, and of the page scripts' answers (browser/page_answers.h) as the
// scripts write them. The items reach a page as JSON written by `mcp_tool::item_json` under
// the keys their records declare; a script reads `K.<Record>.<key>` from the
// table below instead of spelling a key itself. brinvel-page-keys prints the
// table from the declarations, browser/scripts/page_keys.js is that print,
// checked in (script_page_keys_generated fails when it differs, and when a
// script names a key no record declares), and `fill_script` gives it to
// every script as `__KEYS__`.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp_tool/record.h"

namespace brinvel::browser {

// The items an operation hands a page, each as its record reads it: decoded
// by the record (a key it does not declare, a required field missing or a
// value of another type refused with the decoding's words, after the item's
// place) and written back by `item_json`. The window's rows hand an
// operation the items as they came; an agent's tool hands them decoded:
// through here both reach the page under the keys the record declares.
template <mcp_tool::ToolArgs Record>
Result<std::vector<Json>> page_items(const std::vector<Json>& given, std::string_view what) {
  std::vector<Json> out;
  out.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    auto item = mcp_tool::decode_args<Record>(given[i]);
    if (!item.ok())
      return err("第 " + std::to_string(i + 1) + " 条" + std::string(what) + "不合它的声明: " + item.error().text());
    out.push_back(mcp_tool::item_json(*item));
  }
  return out;
}

// A page script's answer as its record (browser/page_answers.h) reads it.
// An answer that does not decode is the tool's failure, naming the tool, the
// script and the record, and never a default read in its place: it means the
// script and its record no longer agree on the answer's keys or types.
template <mcp_tool::ToolArgs Answer>
Result<Answer> page_answer(const Json& given, std::string_view tool) {
  auto answer = mcp_tool::decode_args<Answer>(given);
  if (!answer.ok())
    return err(std::string(tool) + ": 页面脚本 " + Answer::script + ".js 的回答不合 " + Answer::record_name +
               " 的声明: " + answer.error().text());
  return answer;
}

// The text of browser/scripts/page_keys.js as the records make it now: one
// JS expression, an object of records, each an object of its keys.
std::string page_keys_file();

// Which page script writes which answer record, one `script Record` a line:
// what script_page_keys_generated holds each script to.
std::string page_answer_scripts();

// The table the scripts are given (the embedded page_keys.js).
std::string_view page_keys_script();

}  // namespace brinvel::browser
