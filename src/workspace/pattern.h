#pragma once
// One compiled PCRE2 expression in UTF mode with Unicode properties (\b, \s
// and \d know every script), JIT-compiled when the platform allows. The
// symbol search and the redaction rules share it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::workspace {

class Pattern {
 public:
  // A compile failure is the compiler's message.
  static Result<Pattern> compile(std::string_view source);

  // The start (byte offset) of capture group `group` of the first match in a
  // valid UTF-8 text, none without a match. Not for use by two threads at once.
  std::optional<std::size_t> find(std::string_view text, int group = 0) const;
  // The same compiled expression with match data of its own, for another thread.
  Pattern for_another_thread() const;
  // Every match replaced, left to right without overlaps; "${1}" in the
  // replacement is the text of group 1 (empty when it took no part).
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  std::shared_ptr<void> code_;
  std::shared_ptr<void> match_;
};

}  // namespace brinvel::workspace
