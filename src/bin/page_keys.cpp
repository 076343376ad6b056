// brinvel-page-keys: prints the table of the browser tools' nested record
// keys that the page scripts read (browser/page_keys.h); its output is
// src/browser/scripts/page_keys.js.
//   brinvel-page-keys > src/browser/scripts/page_keys.js
#include <iostream>

#include "browser/page_keys.h"

int main() {
  std::cout << brinvel::browser::page_keys_file();
  return std::cout.good() ? 0 : 1;
}
