// libFuzzer target for the reading of git's output as the program runs it:
// porcelain status, the log format, name-status, remotes, branch refs and
// patches (status and name-status as git's NUL-separated records). A patch read in pieces gives the sections the whole text gives,
// and its JSON form is the list's; counts never exceed the lines read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "git/records.h"

using namespace brinvel;

namespace {

struct Collect final : git::DiffSink {
  std::string text;
  void begin_file(std::string_view path) override { text += "<" + std::string(path) + ">"; }
  void append(std::string_view piece) override { text.append(piece); }
  void end_file(std::uint32_t a, std::uint32_t d) override { text += "[" + std::to_string(a) + "," + std::to_string(d) + "]"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = git::output_lines(text);
  if (lines.size() > size + 1) std::abort();

  (void)git::parse_status_output(text);
  if (git::parse_commit_lines(text).size() > lines.size()) std::abort();
  // Name-status is read in git's -z form: every entry takes a status and at
  // least one name, each ended by a NUL.
  const auto nul_records = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')) + 1;
  if (git::parse_name_status(text).size() * 2 > nul_records) std::abort();
  if (git::parse_remote_lines(text).size() > lines.size()) std::abort();
  if (git::parse_branch_refs(text).size() > lines.size()) std::abort();
  for (auto line : lines) {
    (void)git::parse_log_line(line);
    (void)git::unquote_git_path(line);
  }

  // The patch reader: whole, and in pieces whose sizes come from the input.
  const auto files = git::parse_diff_output(text);
  if (git::diff_output_json(text) != Json(files).dump()) std::abort();
  Collect whole, pieces;
  {
    git::DiffReader r(whole);
    r.feed(text);
    r.finish();
  }
  {
    git::DiffReader r(pieces);
    std::size_t at = 0, step = size == 0 ? 1 : 1 + data[0] % 17;
    while (at < size) {
      r.feed(text.substr(at, step));
      at += step;
      step = 1 + (step * 7 + 3) % 31;
    }
    r.finish();
  }
  if (whole.text != pieces.text) std::abort();
  return 0;
}
