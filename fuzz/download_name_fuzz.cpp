// libFuzzer target for the name a browser download is saved under: a
// server's Content-Disposition value, a page's proposed name and the
// address each give one safe file name in the download folder: never empty,
// "." or "..", never a "/" or a NUL, and UTF-8 whenever what it came from was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "browser/download_names.h"

using namespace brinvel;

namespace {

void check(const std::string& name, std::string_view from) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    std::abort();
  if (text::is_valid_utf8(from) && !text::is_valid_utf8(name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto name = browser::content_disposition_name(in)) check(*name, in);
  check(browser::sanitize_download_file_name(in), in);
  check(browser::download_name_from_url(in), in);
  // A proposed name and an address, split at the first line feed.
  const auto lf = in.find('\n');
  const std::string_view proposed = in.substr(0, lf), url = lf == std::string_view::npos ? "" : in.substr(lf + 1);
  check(browser::download_file_name_for(proposed, url), in);
  return 0;
}
