/*
 * Wraps PCRE2 handles in shared pointers, so copies of a pattern share its compiled code and its
 * match data. Compiled code is only read while matching, but match data is written by each search,
 * which is why searching from a second thread needs a pattern with match data of its own.
 * Replacing allocates its own block on each attempt.
 */
#include "workspace/pattern.h"

// Has to stand before the include: it maps the generic pcre2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace brinvel::workspace {
namespace {

// The header holds void pointers to stay free of pcre2.h; the casts back are kept here.
pcre2_code* code_of(const std::shared_ptr<void>& p) { return static_cast<pcre2_code*>(p.get()); }
pcre2_match_data* match_of(const std::shared_ptr<void>& p) { return static_cast<pcre2_match_data*>(p.get()); }

}  // namespace

Result<Pattern> Pattern::compile(std::string_view source) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                &code, &offset, nullptr);
  if (!c) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return err(std::string(reinterpret_cast<const char*>(buf)));
  }
  pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // without JIT the interpreter answers the same
  Pattern p;
  p.code_ = std::shared_ptr<void>(c, [](void* x) { pcre2_code_free(static_cast<pcre2_code*>(x)); });
  p.match_ = std::shared_ptr<void>(pcre2_match_data_create_from_pattern(c, nullptr),
                                   [](void* x) { pcre2_match_data_free(static_cast<pcre2_match_data*>(x)); });
  return p;
}

Pattern Pattern::for_another_thread() const {
  Pattern p;
  p.code_ = code_;
  p.match_ = std::shared_ptr<void>(pcre2_match_data_create_from_pattern(code_of(code_), nullptr),
                                   [](void* x) { pcre2_match_data_free(static_cast<pcre2_match_data*>(x)); });
  return p;
}

std::optional<std::size_t> Pattern::find(std::string_view text, int group) const {
  // The UTF check is skipped for speed, so invalid UTF-8 here is undefined behaviour; callers have
  // to pass valid text.
  int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                       match_of(match_), nullptr);
  if (rc < 0) return std::nullopt;
  // The vector holds a start and an end per group, so group 1 starts at index 2.
  return pcre2_get_ovector_pointer(match_of(match_))[2 * group];
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  // Room for moderate growth: 100 bytes of text get a buffer of 214.
  std::string out(text.size() + text.size() / 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    // A match data block of its own: the rule lists are shared by threads.
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(code_of(code_), nullptr), pcre2_match_data_free);
    int rc = pcre2_substitute(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                              md.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    // With the overflow option PCRE2 has put the needed length, including the final zero, into
    // size, so the second attempt fits.
    out.assign(size, '\0');
  }
  return std::string(text);  // invalid UTF-8 input: nothing to replace reliably
}

}  // namespace brinvel::workspace
