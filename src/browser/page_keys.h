#pragma once
// The keys of the browser tools' nested records (the items of their array
// fields: assertions, extracted fields, mock rules) as the page scripts read
// them. The items reach a page as JSON written by `mcp_tool::item_json` under
// the keys their records declare; a script reads `K.<Record>.<key>` from the
// table below instead of spelling a key itself. brinvel-page-keys prints the
// table from the declarations, browser/scripts/page_keys.js is that print,
// checked in (script_page_keys_generated fails when it differs, and when a
// script names a key no record declares), and `fill_script` gives it to
// every script as `__KEYS__`.
#include <string>

namespace brinvel::browser {

// The text of browser/scripts/page_keys.js as the records make it now: one
// JS expression, an object of records, each an object of its keys.
std::string page_keys_file();

// The table the scripts are given (the embedded page_keys.js).
std::string_view page_keys_script();

}  // namespace brinvel::browser
