/*
 * Splits text into words in one pass, with the quote state deciding how each character is read.
 */
#include "agent_sessions/cli_args.h"

#include <optional>

namespace brinvel::agent_sessions {

Result<std::vector<std::string>> split_cli_args(std::string_view text) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // absent between words; "" is a real (quoted) empty word
  enum class In { None, Single, Double } in = In::None;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (in) {
      case In::Single:
        if (c == '\'') in = In::None;
        else word->push_back(c);
        break;
      case In::Double:
        // A closing quote does not end the word: a"b c"d gives the single word ab cd.
        if (c == '"') {
          in = In::None;
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          // Skips the backslash and takes the next character; in "a\nb" the backslash stays.
          word->push_back(text[++i]);
        } else {
          word->push_back(c);
        }
        break;
      case In::None:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          if (word) words.push_back(std::move(*word));
          // A moved-from optional still holds a value, so without the reset a second space would
          // add an empty word.
          word.reset();
        } else if (c == '\'') {
          // Starting the word at the quote makes '' an empty argument.
          if (!word) word.emplace();
          in = In::Single;
        } else if (c == '"') {
          if (!word) word.emplace();
          in = In::Double;
        } else if (c == '\\') {
          if (i + 1 >= text.size()) return err("cli_args 以反斜杠结尾");
          if (!word) word.emplace();
          word->push_back(text[++i]);
        } else {
          if (!word) word.emplace();
          word->push_back(c);
        }
        break;
    }
  }
  if (in != In::None) return err("cli_args 里有未闭合的引号");
  // The last word has no white space after it to push it.
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace brinvel::agent_sessions
