#include "base/toml.h"
#include "base/log.h"

#include <cstdint>

namespace brinvel {

namespace {

// The 1-based line and column of byte `at`, as the library reports positions.
toml::source_position position_of(std::string_view text, std::size_t at) {
  toml::source_position p{1, 1};
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

bool starts_with_at(std::string_view text, std::size_t i, std::string_view what) {
  return text.substr(i, what.size()) == what;
}

}  // namespace

toml::table parse_toml(std::string_view text) {
  enum class In { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  In in = In::Plain;
  // A byte-order mark may open the text (the library skips it).
  const std::size_t first = starts_with_at(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    switch (in) {
      case In::Plain:
        if (static_cast<unsigned char>(c) >= 0x80)
          throw toml::parse_error("a character beyond ASCII may stand only in a string or a comment",
                                  position_of(text, i));
        if (c == '#') {
          in = In::Comment;
        } else if (starts_with_at(text, i, "\"\"\"")) {
          in = In::MultiBasic;
          i += 2;
        } else if (starts_with_at(text, i, "'''")) {
          in = In::MultiLiteral;
          i += 2;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        }
        break;
      case In::Comment:
        if (c == '\n') in = In::Plain;
        break;
      case In::Basic:
        // An unclosed string ends at its line; the library says why.
        if (c == '\\') ++i;
        else if (c == '"' || c == '\n') in = In::Plain;
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Plain;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          ++i;
        } else if (starts_with_at(text, i, "\"\"\"")) {
          // Up to two more quotes close it as part of its content.
          i += 2;
          for (int extra = 0; extra < 2 && i + 1 < text.size() && text[i + 1] == '"'; ++extra) ++i;
          in = In::Plain;
        }
        break;
      case In::MultiLiteral:
        if (starts_with_at(text, i, "'''")) {
          i += 2;
          for (int extra = 0; extra < 2 && i + 1 < text.size() && text[i + 1] == '\''; ++extra) ++i;
          in = In::Plain;
        }
        break;
    }
  }
  return toml::parse(text);
}

FailureText toml_parse_failure(const toml::parse_error& e) {
  // The parser's reason is English prose of no fixed set: the log keeps it,
  // the person reads where the fault is in their own language.
  log::warn("brinvel_lib", "TOML: " + std::string(e.description()));
  const auto& at = e.source().begin;
  return "不是有效的 TOML：第 " + std::to_string(at.line) + " 行第 " + std::to_string(at.column) + " 列";
}

}  // namespace brinvel
