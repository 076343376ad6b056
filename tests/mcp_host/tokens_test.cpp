// The access-token store over a real sessions.db: what is stored for a new
// token, how the lists are normalised, and that only the digest is kept.
#include <gmock/gmock.h>

#include <regex>

#include "base/hash.h"
#include "base/testing.h"
#include "database/database.h"
#include "mcp_host/tokens.h"

namespace brinvel::mcp_host {
namespace {

using ::testing::HasSubstr;

// Gives each test a database file in a folder of its own, so row counts start from zero. Tests
// create, list, look up and delete tokens through the public functions, then compare what those
// return with the rows read straight from the table. Some also rewrite columns by SQL to reach
// states the functions do not produce, such as a damaged list or an old date. The token's text
// comes back only from creation; the table is checked to hold its digest.
class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    db = std::move(*opened);
  }
  // Every stored column of the table, so a test can see what reached disk.
  std::vector<std::string> raw_rows() {
    std::vector<std::string> out;
    auto g = db::lock_conn(db.conn);
    // In SQL, joining NULL to a text gives NULL for the whole expression. The two columns that may
    // be NULL are therefore replaced by the word NULL, or the row would be lost.
    auto st = (*g)->prepare("SELECT id || '|' || name || '|' || token_hash || '|' || "
                            "IFNULL(scope_workspace_ids, 'NULL') || '|' || IFNULL(ip_allowlist, 'NULL') FROM mcp_tokens");
    while (*st->step()) out.push_back(*st->text(0));
    return out;
  }
  // Members are destroyed in reverse order, so the database closes before the folder that holds
  // its file is removed.
  testing::TempDir dir;
  db::Database db;
};

TEST_F(TokensTest, CreatedTokenIsShownOnceAndOnlyItsDigestIsStored) {
  auto c = db_create_mcp_token(db, "  phone  ", std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
  EXPECT_EQ(c->name, "phone");
  // Unpadded base64url needs 43 characters for 32 bytes: 256 bits at 6 bits a character come to
  // 42.67, rounded up.
  EXPECT_TRUE(std::regex_match(c->token, std::regex("[A-Za-z0-9_-]{43}"))) << c->token;
  // The pattern is a version 4 UUID: the third group begins with 4, and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(c->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_FALSE(c->created_at.empty());
  EXPECT_FALSE(c->last_used_at);
  EXPECT_FALSE(c->revoked);

  auto rows = raw_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], c->id + "|phone|" + hash::sha256_hex(c->token) + "|NULL|NULL");
  EXPECT_EQ(rows[0].find(c->token), std::string::npos);

  // The wire form: the row's seven keys, then the token; the list never has it.
  Json created = *c;
  // The keys are compared as a sequence, so their order is part of the check.
  std::vector<std::string> keys;
  for (auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "scopeWorkspaceIds", "ipAllowlist", "createdAt",
                                            "lastUsedAt", "revoked", "token"}));
  EXPECT_TRUE(created["scopeWorkspaceIds"].is_null());
  auto listed = db_list_mcp_tokens(db);
  ASSERT_TRUE(listed.ok());
  Json list = *listed;
  EXPECT_EQ(list.dump().find(c->token), std::string::npos);
  EXPECT_EQ(list[0].size(), 7u);
}

TEST_F(TokensTest, ListsAreTrimmedSortedAndDeduplicatedEmptyBecomesNull) {
  struct Case {
    OptList given;
    std::string stored;
  };
  std::vector<Case> cases = {
      {std::vector<std::string>{" remote:h1", "local", "local", ""}, R"(["local","remote:h1"])"},
      {std::vector<std::string>{}, "NULL"},
      {std::vector<std::string>{"  ", "\t"}, "NULL"},
      {std::nullopt, "NULL"},
  };
  for (auto& cs : cases) {
    // The same list goes into both columns, so each row must end with the expected text twice.
    auto c = db_create_mcp_token(db, "t", cs.given, cs.given);
    ASSERT_TRUE(c.ok());
    auto rows = raw_rows();
    EXPECT_THAT(rows.back(), ::testing::EndsWith("|" + cs.stored + "|" + cs.stored));
    // The returned record has to agree with the stored row: no list where the column is NULL,
    // otherwise the normalised one.
    if (cs.stored == "NULL") EXPECT_FALSE(c->scope_workspace_ids);
    else EXPECT_EQ(Json(*c->scope_workspace_ids).dump(), cs.stored);
    // Deleting the row leaves the table empty, so `rows.back()` in the next case is that case's
    // own row.
    ASSERT_TRUE(db_delete_mcp_token(db, c->id).ok());
  }
}

TEST_F(TokensTest, BlankNameIsRefusedAndNothingIsStored) {
  // U+3000 is the ideographic space. Its row shows that trimming covers more than ASCII blanks.
  for (std::string name : {"", "   ", "\u3000"}) {
    auto c = db_create_mcp_token(db, name, std::nullopt, std::nullopt);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text().shown(words_for_test()), "参数无效: token 名称不能为空");
  }
  EXPECT_TRUE(raw_rows().empty());
}

TEST_F(TokensTest, SameNameGivesTwoTokensAndDeleteByNameKeepsOthers) {
  auto a = db_create_mcp_token(db, "远程主机 h1", std::nullopt, std::nullopt);
  auto b = db_create_mcp_token(db, "远程主机 h1", std::nullopt, std::nullopt);
  // This name begins with the whole of the other one, so a deletion that matched prefixes would
  // take it as well.
  auto other = db_create_mcp_token(db, "远程主机 h10", std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->token, b->token);
  EXPECT_EQ(db_list_mcp_tokens(db)->size(), 3u);

  ASSERT_TRUE(db_delete_mcp_tokens_named(db, "远程主机 h1").ok());
  auto left = *db_list_mcp_tokens(db);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other->id);
  // Deleting an id that matches nothing is no error and changes nothing.
  EXPECT_TRUE(db_delete_mcp_token(db, "no-such-id").ok());
  EXPECT_EQ(db_list_mcp_tokens(db)->size(), 1u);
}

TEST_F(TokensTest, LookupMatchesTheDigestAndAuthenticateStampsUse) {
  auto c = db_create_mcp_token(db, "ide", std::vector<std::string>{"local"}, std::nullopt);
  ASSERT_TRUE(c.ok());
  // One added character gives another digest. A token that matches nothing is a successful lookup
  // without a value, not an error.
  auto miss = mcp_token_lookup(db, c->token + "x");
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(*miss);

  auto hit = mcp_token_lookup(db, c->token);
  ASSERT_TRUE(hit.ok() && *hit);
  EXPECT_EQ((*hit)->id, c->id);
  EXPECT_EQ(*(*hit)->scope_workspace_ids, std::vector<std::string>{"local"});
  EXPECT_FALSE((*db_list_mcp_tokens(db))[0].last_used_at) << "a lookup alone does not stamp";

  ASSERT_TRUE(mcp_token_authenticate(db, c->token).ok());
  EXPECT_TRUE((*db_list_mcp_tokens(db))[0].last_used_at);

  // A revoked row is listed but never admitted.
  (void)(*db::lock_conn(db.conn))->execute("UPDATE mcp_tokens SET revoked = 1");
  // The token's digest is unchanged, so it is the `revoked` flag that makes the lookup come back
  // empty.
  EXPECT_FALSE(*mcp_token_lookup(db, c->token));
  EXPECT_TRUE((*db_list_mcp_tokens(db))[0].revoked);
}

// A damaged list must not lift the limit it stood for: it reads as an empty
// list (no workspace, no address), and the list of tokens still reads.
TEST_F(TokensTest, DamagedListColumnLimitsToNothingWithoutFailingTheList) {
  auto c = db_create_mcp_token(db, "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok());
  (void)(*db::lock_conn(db.conn))->execute("UPDATE mcp_tokens SET ip_allowlist = 'not json', scope_workspace_ids = '[1]'");
  auto l = db_list_mcp_tokens(db);
  ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
  // An empty list differs from no list: it admits nothing, whereas no value would mean no limit.
  // Both damaged columns end up here, `not json` because it does not parse and `[1]` because its
  // item is not a text.
  EXPECT_EQ((*l)[0].ip_allowlist, std::vector<std::string>{});
  EXPECT_EQ((*l)[0].scope_workspace_ids, std::vector<std::string>{});
  auto m = mcp_token_lookup(db, c->token);
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ((**m).scope_workspace_ids, std::vector<std::string>{});
  // JSON null is no list at all: no limit, as a NULL column.
  (void)(*db::lock_conn(db.conn))->execute("UPDATE mcp_tokens SET ip_allowlist = 'null', scope_workspace_ids = NULL");
  EXPECT_FALSE((*db_list_mcp_tokens(db))[0].ip_allowlist);
  EXPECT_FALSE((*db_list_mcp_tokens(db))[0].scope_workspace_ids);
}

TEST_F(TokensTest, ListIsNewestFirst) {
  auto a = db_create_mcp_token(db, "old", std::nullopt, std::nullopt);
  auto b = db_create_mcp_token(db, "new", std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  (void)(*db::lock_conn(db.conn))->execute("UPDATE mcp_tokens SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", a->id);
  // The row named old was moved back to 2020 because two tokens made in quick succession may carry
  // the same time, which would leave their order undecided.
  auto l = *db_list_mcp_tokens(db);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "new");
  EXPECT_EQ(l[1].name, "old");
}

}  // namespace
}  // namespace brinvel::mcp_host
