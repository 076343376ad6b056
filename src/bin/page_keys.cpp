// brinvel-page-keys: prints the table of the browser tools' nested record
// keys that the page scripts read (browser/page_keys.h); its output is
// src/browser/scripts/page_keys.js.
//   brinvel-page-keys > src/browser/scripts/page_keys.js
// With --answers it prints which page script writes which answer record
// instead, one `script Record` a line, for script_page_keys_generated.
#include <iostream>
#include <string_view>

#include "browser/page_keys.h"

int main(int argc, char** argv) {
  bool answers = argc == 2 && std::string_view(argv[1]) == "--answers";
  if (argc > 2 || (argc == 2 && !answers)) {
    std::cerr << "usage: brinvel-page-keys [--answers]\n";
    return 2;
  }
  std::cout << (answers ? brinvel::browser::page_answer_scripts() : brinvel::browser::page_keys_file());
  return std::cout.good() ? 0 : 1;
}
