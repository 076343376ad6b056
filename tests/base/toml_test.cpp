#include <gtest/gtest.h>

#include <string>

#include "base/toml.h"

namespace {

using brinvel::parse_toml;

// Characters beyond ASCII where TOML allows them read as the library reads
// them; anywhere else they are refused with the place, before the library's
// white-space test (undefined for some of them) sees the text.
TEST(ParseToml, BeyondAsciiOnlyInStringsAndComments) {
  const std::string allowed[] = {
      "name = \"Привет ¡ 、 ﬦ\"\n",
      "name = '、Ω'\n",
      "text = \"\"\"\nΩ \\\"\"\" still ¡\n\"\"\"\nafter = 1\n",
      "text = '''\nΩ''''\nafter = 1\n",
      "# Ω ¡ 、\nk = 1 # Привет\n",
      "\"Ωkey\" = 1\n[\"表\"]\nx = 'y'\n",
      "\xEF\xBB\xBFk = \"Ω\"\n",
      "s = \"a\\\\\"\nt = \"Ω\"\n",
  };
  for (const auto& text : allowed) {
    SCOPED_TRACE(text);
    toml::table ours, library;
    ASSERT_NO_THROW(ours = parse_toml(text));
    ASSERT_NO_THROW(library = toml::parse(text));
    EXPECT_EQ(ours, library);
  }
  struct Refused {
    std::string text;
    toml::source_index line, column;
  };
  const Refused refused[] = {
      {"\xca\xaemcp_{", 1, 1},
      {"\xef\xbb\x8ep_ser", 1, 1},
      {"a = 1\nключ = 2\n", 2, 1},
      {"a = \"x\" Ω\n", 1, 9},
      {"a = '''x'''¡\n", 1, 12},
      {"a = \"unclosed\nΩ = 1\n", 2, 1},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    try {
      (void)parse_toml(r.text);
      ADD_FAILURE() << "accepted";
    } catch (const toml::parse_error& e) {
      EXPECT_EQ(e.source().begin.line, r.line);
      EXPECT_EQ(e.source().begin.column, r.column);
    }
  }
}

}  // namespace
