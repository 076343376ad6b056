// File search and symbol search over small project trees: the ignored
// folders, the depth and result limits, links, the identifier rule, the
// definition patterns in their order, components and reference columns.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "base/text.h"
#include "support.h"
#include "workspace/search.h"

namespace brinvel::workspace {
namespace {

using testing::TempDir;
using test::put;
using test::put_all;
namespace stdfs = std::filesystem;

std::vector<std::string> rel_paths(const std::vector<FileSearchResult>& r) {
  std::vector<std::string> out;
  for (const auto& x : r) out.push_back(x.relative_path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SearchProjectFiles, MatchesNamesAndPathsOutsideIgnoredFolders) {
  TempDir t;
  put_all(t.path(), {{"README.md", "hello"},
                     {"src/main/App.java", ""},
                     {"node_modules/readme/readme.md", ""},
                     {"target/readme.txt", ""},
                     {".git/readme", ""},
                     {".github/readme.yml", ""}});
  stdfs::create_symlink(t / "README.md", t / "readme-link.md");
  stdfs::create_directory_symlink(t / "src", t / "linked-src");
  const std::string root = t.path().string();
  auto r = search_project_files(root, "  ReadMe ", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(rel_paths(*r), (std::vector<std::string>{".github/readme.yml", "README.md"}));
  auto readme = std::find_if(r->begin(), r->end(), [](auto& x) { return x.file_name == "README.md"; });
  EXPECT_EQ(readme->size, 5u);
  EXPECT_EQ(readme->ext, "md");
  EXPECT_EQ(readme->absolute_path, root + "/README.md");

  EXPECT_EQ(rel_paths(*search_project_files(root, "src/main", std::nullopt)),
            (std::vector<std::string>{"src/main/App.java"}));
  EXPECT_TRUE(search_project_files(root, "   ", std::nullopt)->empty());
  EXPECT_EQ(search_project_files(root + "/README.md", "x", std::nullopt).error().text().shown(words_for_test()),
            "项目路径不是目录: " + root + "/README.md");
}

TEST(SearchProjectFiles, DepthAndResultLimits) {
  TempDir t;
  std::string twelve, thirteen;
  for (int i = 0; i < 12; ++i) twelve += "d" + std::to_string(i) + "/";
  thirteen = twelve + "d12/";
  put(t.path(), twelve + "deep12.txt", "");
  put(t.path(), thirteen + "deep13.txt", "");
  for (int i = 0; i < 600; ++i) put(t.path(), "many/f" + std::to_string(i) + ".log", "");
  const std::string root = t.path().string();
  EXPECT_EQ(search_project_files(root, "deep12", std::nullopt)->size(), 1u);
  EXPECT_TRUE(search_project_files(root, "deep13", std::nullopt)->empty());
  EXPECT_EQ(search_project_files(root, ".log", 0)->size(), 1u);
  EXPECT_EQ(search_project_files(root, ".log", std::nullopt)->size(), 100u);
  EXPECT_EQ(search_project_files(root, ".log", 10000)->size(), 500u);
}

// A walk that reaches its cap of entries says where it stopped, so an empty
// answer is never taken for "not in the project"; a tree within the cap, or
// one of exactly the cap, was searched whole and says nothing.
TEST(SearchProjectFiles, AWalkStoppedAtItsCapSaysWhere) {
  TempDir t;
  const std::string root = t.path().string();
  auto plant = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const auto dir = t.path() / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) stdfs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".js")) << "";
    }
  };
  // Folders count as entries too: 50 of them and 49,950 files make the cap.
  plant(0, static_cast<int>(kSearchEntryCap) - 50);
  struct Run {
    const char* name;
    std::function<Result<std::size_t>(WalkStop*)> search;
  } runs[] = {
      {"file search", [&](WalkStop* s) -> Result<std::size_t> {
         TRY_ASSIGN(auto r, search_project_files(root, "no-such-name", std::nullopt, s));
         return r.size();
       }},
      {"definitions", [&](WalkStop* s) -> Result<std::size_t> {
         TRY_ASSIGN(auto r, find_symbol_definitions(root, "noSuchSymbol", std::nullopt, s));
         return r.size();
       }},
      {"references", [&](WalkStop* s) -> Result<std::size_t> {
         TRY_ASSIGN(auto r, find_symbol_references(root, "noSuchSymbol", std::nullopt, s));
         return r.size();
       }},
  };
  for (const auto& r : runs) {
    WalkStop stopped = std::string("unset");
    auto found = r.search(&stopped);
    ASSERT_TRUE(found.ok()) << r.name << ": " << found.error().text().shown(words_for_test());
    EXPECT_EQ(*found, 0u) << r.name;
    EXPECT_EQ(stopped, std::nullopt) << r.name << " at exactly the cap";
  }
  plant(static_cast<int>(kSearchEntryCap) - 50, static_cast<int>(kSearchEntryCap) + 2000);
  for (const auto& r : runs) {
    WalkStop stopped;
    auto found = r.search(&stopped);
    ASSERT_TRUE(found.ok()) << r.name << ": " << found.error().text().shown(words_for_test());
    ASSERT_TRUE(stopped.has_value()) << r.name << " did not say it stopped";
    EXPECT_TRUE(stopped == "." || stdfs::is_directory(t.path() / *stopped)) << r.name << ": " << *stopped;
  }
}

TEST(SymbolSearch, OnlyIdentifiersAreSearched) {
  TempDir t;
  put(t.path(), "a.ts", "const $x = 1\nconst _y = 2\nconst naïve = 3\n");
  const std::string root = t.path().string();
  for (const std::string& bad : std::vector<std::string>{"a b", "1abc", "a-b", std::string(129, 'a'), "  "}) {
    EXPECT_TRUE(find_symbol_definitions(root, bad, std::nullopt)->empty()) << bad;
    EXPECT_TRUE(find_symbol_references(root, bad, std::nullopt)->empty()) << bad;
  }
  for (const std::string good : {"$x", "_y", " naïve "}) EXPECT_EQ(find_symbol_definitions(root, good, std::nullopt)->size(), 1u) << good;
  EXPECT_EQ(find_symbol_definitions(root + "/a.ts", "x", std::nullopt).error().text().shown(words_for_test()),
            "项目路径不是目录: " + root + "/a.ts");
}

TEST(SymbolDefinitions, PatternKindsInTableOrder) {
  struct Case {
    std::string symbol;
    std::string line;
    std::optional<std::string> kind;
  } cases[] = {
      {"Foo", "class Foo extends Bar {", "class"},
      {"Foo", "export interface Foo {", "interface"},
      {"Foo", "pub struct Foo {", "struct"},
      {"Foo", "type Foo = string", "type"},
      {"foo", "fn foo() {}", "function"},
      {"foo", "async function* foo() {", "function"},
      {"foo", "func (r *T) foo() {", "function"},
      {"foo", "macro_rules! foo {", "macro"},
      {"foo", "  public static int foo(String a) {", "method"},
      {"foo", "  foo: async () => {", "method"},
      {"foo", "  let mut foo = 3;", "variable"},
      {"foo", "  foo = 1", "variable"},
      {"foo", "  foo == 1", std::nullopt},
      {"foo", "  foo => x", std::nullopt},
      {"Foo", "// class Foo", std::nullopt},
      {"Foo", "# class Foo", std::nullopt},
      {"Foo", "let x: typeof import('./a').Foo", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    put(t.path(), "src/x.rs", c.line + "\n");
    auto r = find_symbol_definitions(t.path().string(), c.symbol, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    if (!c.kind) {
      EXPECT_TRUE(r->empty()) << c.line;
      continue;
    }
    ASSERT_EQ(r->size(), 1u) << c.line;
    EXPECT_EQ((*r)[0].kind, *c.kind) << c.line;
    EXPECT_EQ((*r)[0].line, 1u);
    EXPECT_EQ((*r)[0].relative_path, "src/x.rs");
    EXPECT_EQ((*r)[0].snippet, std::string(text::trim(c.line)));
  }
}

TEST(SymbolDefinitions, ComponentsIgnoredFilesAndLimits) {
  TempDir t;
  put_all(t.path(), {{"ui/Button.vue", "<!-- c -->\n<template>\n</template>\n"},
                     {"ui/button.tsx", "export default function x() {}\n"},
                     {"ui/button.vue", "<script setup>\n"},
                     {"node_modules/lib/Button.vue", "<template>\n"},
                     {"notes.md", "class Button {}\n"},
                     {"target/Button.java", "class Button {}\n"}});
  const std::string root = t.path().string();
  auto upper = find_symbol_definitions(root, "Button", std::nullopt);
  ASSERT_EQ(upper->size(), 1u);
  EXPECT_EQ((*upper)[0].kind, "component");
  EXPECT_EQ((*upper)[0].line, 2u);
  EXPECT_EQ((*upper)[0].snippet, "<template>");
  auto lower = find_symbol_definitions(root, "button", std::nullopt);
  ASSERT_EQ(lower->size(), 1u);  // button.vue, not button.tsx
  EXPECT_EQ((*lower)[0].relative_path, "ui/button.vue");

  std::string many;
  for (int i = 0; i < 300; ++i) many += "const v = 1\n";
  put(t.path(), "many.js", many);
  EXPECT_EQ(find_symbol_definitions(root, "v", 1000)->size(), 200u);
  EXPECT_EQ(find_symbol_definitions(root, "v", 0)->size(), 1u);
}

// The files are read on several threads: the answer is still the walk's own,
// file after file in directory order with each file's lines in order, and a
// smaller limit gives the start of a larger one's answer.
TEST(SymbolSearch, ManyFilesAnswerInWalkOrderWhateverTheLimit) {
  TempDir t;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 120; ++f) {
      std::string body = "// file " + std::to_string(f) + "\n";
      // Files without the symbol between those with it, and up to three hits in one file.
      for (int k = 0; k < (f % 4 == 1 ? 0 : 1 + f % 3); ++k) body += "let needle" + std::to_string(k) + " = needle;\n";
      put(t.path(), "d" + std::to_string(d) + "/f" + std::to_string(f) + ".ts", body);
    }
  const std::string root = t.path().string();
  // The walk's order, read here file after file as readdir gives it.
  std::vector<std::string> expected;
  std::function<void(const std::filesystem::path&, const std::string&)> walk = [&](const std::filesystem::path& dir,
                                                                                   const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string r = rel.empty() ? name : rel + "/" + name;
      if (std::filesystem::is_directory(dir / name)) {
        walk(dir / name, r);
        continue;
      }
      std::ifstream in(dir / name);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n)
        if (line.find("= needle;") != std::string::npos) expected.push_back(r + ":" + std::to_string(n));
    }
    ::closedir(d);
  };
  walk(t.path(), "");
  ASSERT_GT(expected.size(), 500u);
  auto refs = find_symbol_references(root, "needle", 500);
  ASSERT_TRUE(refs.ok()) << refs.error().text().shown(words_for_test());
  ASSERT_EQ(refs->size(), 500u);
  for (std::size_t i = 0; i < refs->size(); ++i)
    ASSERT_EQ((*refs)[i].relative_path + ":" + std::to_string((*refs)[i].line), expected[i]) << i;
  for (std::uint64_t limit : {1, 2, 3, 37, 199}) {
    auto fewer = find_symbol_references(root, "needle", limit);
    ASSERT_EQ(fewer->size(), limit);
    for (std::size_t i = 0; i < limit; ++i) EXPECT_EQ((*fewer)[i].snippet, (*refs)[i].snippet);
    for (std::size_t i = 0; i < limit; ++i) EXPECT_EQ((*fewer)[i].relative_path, (*refs)[i].relative_path) << limit;
  }
  // Definitions: "let needleK" names needle0.. only; "needle0" once in every file that has a hit.
  auto defs = find_symbol_definitions(root, "needle0", 200);
  ASSERT_EQ(defs->size(), 200u);
  std::vector<std::string> files_with_hits;
  for (const auto& e : expected)
    if (files_with_hits.empty() || e.substr(0, e.find(':')) != files_with_hits.back())
      files_with_hits.push_back(e.substr(0, e.find(':')));
  for (std::size_t i = 0; i < defs->size(); ++i) {
    EXPECT_EQ((*defs)[i].relative_path, files_with_hits[i]) << i;
    EXPECT_EQ((*defs)[i].line, 2u);
  }
}

TEST(SymbolReferences, FirstMatchPerLineColumnsAndDefinitionFlag) {
  TempDir t;
  std::string body = "x = foo.bar(foo)\nfoobar _foo $foo\néfoo()\n// class foo\n";
  put(t.path(), "a.py", body);
  auto r = find_symbol_references(t.path().string(), "foo", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].line, 1u);
  EXPECT_EQ((*r)[0].column, 5u);
  EXPECT_FALSE((*r)[0].is_definition);
  EXPECT_EQ((*r)[1].line, 3u);
  EXPECT_EQ((*r)[1].column, 2u);  // counted in characters: "é" is one
  EXPECT_EQ((*r)[2].line, 4u);
  EXPECT_TRUE((*r)[2].is_definition);  // comments are not skipped here

  // A file grep finds the call in: a Latin-1 byte in a comment, a byte-order
  // mark, line ends of CRLF. Each call is found where it is.
  TempDir enc;
  put(enc.path(), "latin1.js", "// caf\xe9\nconst s = http.createServer(app);\n");
  put(enc.path(), "bom.js", "\xEF\xBB\xBF" "createServer(app)\n");
  put(enc.path(), "crlf.js", "x();\r\nconst t = createServer(b);\r\n");
  auto found = find_symbol_references(enc.path().string(), "createServer", std::nullopt);
  ASSERT_TRUE(found.ok());
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> where;
  for (const auto& h : *found) where[h.relative_path] = {h.line, h.column};
  EXPECT_EQ(where, (std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>{
                       {"bom.js", {1, 1}}, {"crlf.js", {2, 11}}, {"latin1.js", {2, 16}}}));
  EXPECT_EQ(find_symbol_definitions(enc.path().string(), "createServer", std::nullopt)->size(), 0u);

  std::string many;
  for (int i = 0; i < 700; ++i) many += "use(w)\n";
  put(t.path(), "many.go", many);
  EXPECT_EQ(find_symbol_references(t.path().string(), "w", 100000)->size(), 500u);
}

// The forms a call or a use takes in JavaScript, each a file of one line: the
// reference search finds the name where a whole-word grep does (the column
// in characters), and not inside a longer identifier.
TEST(SymbolReferences, FindsEveryFormOfAUseAsAWholeWordGrepDoes) {
  struct Case {
    const char* file;
    const char* line;
    std::uint64_t column;  // 0: no reference
  };
  const std::vector<Case> cases = {
      {"call.js", "const server = createServer(app);", 16},
      {"method.js", "const s = http.createServer(app);", 16},
      {"destructured.js", "const { createServer } = require('./factory');", 9},
      {"exported.js", "module.exports = { start, createServer };", 27},
      {"template.js", "log(`${createServer()}`);", 8},
      {"optional.js", "a?.createServer?.(b);", 4},
      {"constructed.js", "const x = new createServer();", 15},
      {"generic.ts", "createServer<Options>(x);", 1},
      {"tabbed.js", "\tcreateServer(x);", 2},
      {"wide.js", "const ß = 1; createServer(ß);", 14},
      {"string.js", "emit('createServer');", 7},
      {"longer.js", "createServerless(); recreateServer();", 0},
      {"dollar.js", "$createServer(); createServer$();", 0},
  };
  TempDir t;
  for (const auto& c : cases) put(t.path(), c.file, std::string(c.line) + "\n");
  auto found = find_symbol_references(t.path().string(), "createServer", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().text().shown(words_for_test());
  std::map<std::string, std::uint64_t> where;
  for (const auto& h : *found) where[h.relative_path] = h.column;
  for (const auto& c : cases) {
    auto it = where.find(c.file);
    EXPECT_EQ(it == where.end() ? 0u : it->second, c.column) << c.file << ": " << c.line;
  }
}

}  // namespace
}  // namespace brinvel::workspace
