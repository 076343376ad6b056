// The typed column reads: each gives the value of its own type, NULL as
// absent where absent is allowed, and any other type or column index as a
// Database error that names the column.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "database/sqlite.h"

namespace brinvel::dbtest {
namespace {

using db::Connection;
using db::Statement;

TEST(StatementReads, EachTypeReadsAsItselfOrFailsNamingTheColumn) {
  auto c = Connection::open(":memory:", db::kOpenReadWriteCreate).value();
  auto st = c.prepare("SELECT 'text' AS t, 42 AS i, 1.5 AS r, X'00FF' AS b, NULL AS n, '' AS e").value();
  ASSERT_TRUE(st.step().value());
  auto wrong = [](const char* found, int col, const char* name, const char* wanted) {
    return std::string("Invalid column type ") + found + " at index: " + std::to_string(col) + ", name: " + name +
           " (expected " + wanted + ")";
  };
  // Column by column: what text_view, opt_text_view and int64 give (a value
  // or the error's message); "-" stands for absent.
  struct Case {
    int col;
    std::string text, opt_text, integer;
  };
  const Case cases[] = {
      {0, "text", "text", wrong("Text", 0, "t", "Integer")},
      {1, wrong("Integer", 1, "i", "Text"), wrong("Integer", 1, "i", "Text"), "42"},
      {2, wrong("Real", 2, "r", "Text"), wrong("Real", 2, "r", "Text"), wrong("Real", 2, "r", "Integer")},
      {3, wrong("Blob", 3, "b", "Text"), wrong("Blob", 3, "b", "Text"), wrong("Blob", 3, "b", "Integer")},
      {4, wrong("Null", 4, "n", "Text"), "-", wrong("Null", 4, "n", "Integer")},
      {5, "", "", wrong("Text", 5, "e", "Integer")},
      {6, "Invalid column index: 6", "Invalid column index: 6", "Invalid column index: 6"},
      {-1, "Invalid column index: -1", "Invalid column index: -1", "Invalid column index: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.col);
    auto text = st.text_view(c.col);
    EXPECT_EQ(text.ok() ? std::string(*text) : text.error().message().shown(words_for_test()), c.text);
    auto opt = st.opt_text_view(c.col);
    EXPECT_EQ(opt.ok() ? (*opt ? std::string(**opt) : "-") : opt.error().message().shown(words_for_test()), c.opt_text);
    auto integer = st.int64(c.col);
    EXPECT_EQ(integer.ok() ? std::to_string(*integer) : integer.error().message().shown(words_for_test()), c.integer);
    for (const AppError* e : {text.ok() ? nullptr : &text.error(), integer.ok() ? nullptr : &integer.error()}) {
      if (e) {
        EXPECT_EQ(e->kind(), AppError::Kind::Database);
      }
    }
  }
  // A failed read converts nothing: the columns keep their types.
  EXPECT_EQ(st.column_type(1), SQLITE_INTEGER);
  EXPECT_EQ(st.column_type(3), SQLITE_BLOB);
  // Texts past ASCII and with a NUL inside come whole.
  auto st2 = c.prepare("SELECT '中文 😀', CAST(X'610062' AS TEXT)").value();
  ASSERT_TRUE(st2.step().value());
  EXPECT_EQ(st2.text_view(0).value(), "中文 😀");
  EXPECT_EQ(st2.opt_text_view(1).value(), std::optional<std::string_view>(std::string_view("a\0b", 3)));
}

// SQLite words its failures in English only: each goes out with SQLite's
// primary code, by which the interface words it in its own language.
TEST(SqliteFailures, CarryTheirPrimaryCode) {
  const auto dir = stdfs::temp_directory_path() / ("brinvel-sqlite-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const auto file = (dir / "t.db").string();
  Connection::open(file, db::kOpenReadWriteCreate).value().exec("CREATE TABLE t (x INTEGER)").value();
  auto read_only = Connection::open(file, db::kOpenReadOnly).value();
  struct Case {
    const char* name;
    Status<> done;
    std::string said;
  };
  const Case cases[] = {
      {"a statement's own fault", read_only.exec("SELECT * FROM absent"), "no such table: absent (sqlite error 1)"},
      {"a write where only reading is allowed", read_only.exec("INSERT INTO t VALUES (1)"),
       "attempt to write a readonly database (sqlite error 8)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.done.ok()) << c.name;
    EXPECT_EQ(c.done.error().message().shown(words_for_test()), c.said) << c.name;
  }
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace brinvel::dbtest
