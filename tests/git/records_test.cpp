// The readers both git halves share: the ref rules, path unquoting, commit
// lines, the status table, the patch splitter with its truncation, and the
// JSON shape of the records.
#include <gtest/gtest.h>

#include "git/records.h"

namespace brinvel::git {
namespace {

using namespace std::string_literals;

// A leading dash is refused because git would read such text as an option, as with
// "--output=/tmp/x". Length alone does not decide: 201 letters pass, while "HEAD~" plus 196
// digits, also 201 characters, fails. Letters outside ASCII pass; a space, tab, colon, star or
// backslash does not, and neither does empty text.
TEST(GitRefRules, SafeRefTable) {
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"main", true},
      {"feature/login-v2.1", true},
      {"HEAD~3", true},
      {"HEAD^^", true},
      {"origin/main..main", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), true},  // a branch name git takes
      {"HEAD~" + std::string(196, '1'), false},
      {"", false},
      {"-x", false},
      {"--all", false},
      {"--upload-pack=touch /tmp/pwned", false},
      {"--output=/tmp/x", false},
      {"has space", false},
      {"a:b", false},
      {"a@{1}", false},
      {"分支", true},
      {"féature/ünïcode-分支", true},
      {"feat+x", true},
      {"tab\there", false},
      {"star*", false},
      {"back\\slash", false},
  };
  // EXPECT lets the loop go on after a bad row, and the streamed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(is_safe_git_ref(c.text), c.safe) << c.text;
}

// A remote may be a configured name, a path or a URL, so slashes and colons pass here although a
// colon fails in a ref. What stays refused is a leading dash, which git would take as an option,
// and a newline.
TEST(GitRefRules, RemoteNameAndRefspecTable) {
  EXPECT_TRUE(is_safe_remote_name("origin"));
  EXPECT_TRUE(is_safe_remote_name("/srv/repos/app.git"));
  EXPECT_TRUE(is_safe_remote_name("ssh://git@example.invalid/app.git"));
  // Empty text passes, unlike an empty ref, so a caller that needs a remote has to check for that
  // itself.
  EXPECT_TRUE(is_safe_remote_name(""));
  EXPECT_FALSE(is_safe_remote_name("--upload-pack=sh -c id"));
  EXPECT_FALSE(is_safe_remote_name("-o"));
  EXPECT_FALSE(is_safe_remote_name("--all"));  // fetch alone takes the literal, before this rule
  EXPECT_FALSE(is_safe_remote_name("a\nb"));

  // To git, an empty source as in ":main" deletes the remote branch and a leading "+" forces the
  // update, so both are refused, while an empty destination as in "main:" is accepted. The dash
  // and space rules hold on both sides of the colon, and a second colon fails.
  struct Case {
    std::string refspec;
    bool safe;
  } cases[] = {{"main", true},   {"main:main", true}, {"main:", true},       {"feature/x:release/x", true},
               {":main", false}, {"+main", false},    {"-x", false},        {"main:--force", false},
               {"a b:main", false}, {"main:a b", false}, {"main:main:x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_safe_refspec(c.refspec), c.safe) << c.refspec;
}

TEST(GitPaths, UnquoteTable) {
  // Only text in quotes is decoded. Octal escapes are bytes, so \344\270\255 becomes E4 B8 AD, the
  // one character 中, and a short escape such as \1 ends at the first character that is no octal
  // digit. An unknown escape like \q and a backslash right before the closing quote keep their
  // backslash. A lone quote comes back as it is, and the byte \377, which is not valid UTF-8,
  // turns into U+FFFD.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/path.txt", "plain/path.txt"},
      {"\"tab\\there\"", "tab\there"},
      {"\"\\344\\270\\255\\346\\226\\207.txt\"", "中文.txt"},
      {"\"a\\qb\"", "a\\qb"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"quote\\\"d\\\\\"", "quote\"d\\"},
      {"\"\\1a\"", "\x01" "a"},
      {"\"end\\\"", "end\\"},
      {"\"\\377\"", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_git_path(c.in), c.out) << c.in;
}

TEST(GitLogLines, Pieces) {
  // The literal is split before "2 hours" because "\02" would be read as one octal escape and the
  // last separator would be lost. The s suffix matters as well: without it the string would end at
  // the first NUL.
  auto c = parse_log_line("abc1234\0subject line\0Ann\0"s + "2 hours ago");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hash, "abc1234");
  EXPECT_EQ(c->message, "subject line");
  EXPECT_EQ(c->author, "Ann");
  EXPECT_EQ(c->date, "2 hours ago");
  // Three fields are one too few, and a line short of fields gives no commit at all, not a partly
  // filled one.
  EXPECT_FALSE(parse_log_line("a\0b\0c"s));
  EXPECT_FALSE(parse_log_line(""));
  EXPECT_FALSE(parse_log_line("a subject without separators"));
  // Only the first three NULs separate fields. The fourth field takes the rest of the line,
  // further NULs included.
  auto extra = parse_log_line("h\0s\0a\0d\0more"s);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->date, "d\0more"s);
  // The "\r" before a line end is not part of the date. The blank line and "bad" are skipped
  // without ending the list, so h2 is still read.
  auto list = parse_commit_lines("h1\0s1\0a\0d\r\n\nbad\nh2\0s2\0a\0d\n"s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].date, "d");
  EXPECT_EQ(list[1].hash, "h2");
}

TEST(GitStatusLines, BranchHeaders) {
  // The counts fall back to 0 when the bracket is missing, says "gone" or holds no number, as in
  // "ahead x". The name stops at "...", and the phrases git prints before a first commit are
  // stripped from it.
  struct Case {
    std::string header, branch;
    std::uint32_t ahead, behind;
  } cases[] = {
      {"## main...origin/main [ahead 3, behind 12]", "main", 3, 12},
      {"## main...origin/main [gone]", "main", 0, 0},
      {"## main", "main", 0, 0},
      {"## HEAD (no branch)", "HEAD", 0, 0},
      {"## No commits yet on main", "main", 0, 0},
      {"## Initial commit on master", "master", 0, 0},
      {"## No commits yet on main...origin/main [gone]", "main", 0, 0},
      {"## main...origin/main [ahead x]", "main", 0, 0},
  };
  for (const auto& c : cases) {
    // Status records end in NUL, not in a newline, so the terminator is added to each header by
    // hand.
    auto st = parse_status_output(c.header + '\0');
    EXPECT_TRUE(st.is_repo);
    EXPECT_EQ(st.branch, c.branch) << c.header;
    EXPECT_EQ(st.ahead, c.ahead) << c.header;
    EXPECT_EQ(st.behind, c.behind) << c.header;
  }
}

TEST(GitStatusLines, EntryTable) {
  // The first letter of a line is the index state and the second the working tree state. A letter
  // in the index column makes the entry staged, so "M " and "MM" are staged while " M" is not. A
  // type change, " T", is reported as modified.
  struct Case {
    std::string line, path, status;
    bool staged;
  } cases[] = {
      {" M a.txt", "a.txt", "modified", false},
      {"M  a.txt", "a.txt", "modified", true},
      {"MM a.txt", "a.txt", "modified", true},
      {"?? new/", "new/", "untracked", false},
      {"!! build/", "build/", "ignored", false},
      {"UU c.txt", "c.txt", "conflict", true},
      {"AA c.txt", "c.txt", "added", true},
      {" D gone.txt", "gone.txt", "deleted", false},
      {" T link", "link", "modified", false},
      {"A  add.txt", "add.txt", "added", true},
      // A rename or copy: its new name, then the record of the old one.
      {"R  new.txt\0old.txt"s, "new.txt", "renamed", true},
      {"R  n\tew\0o\tld"s, "n\tew", "renamed", true},
      {"RM x -> y\0old"s, "x -> y", "renamed", true},
      {"C  b\0a"s, "b", "copied", true},
      // Names come unquoted: a quote, an arrow or a newline is part of the name.
      {"?? 中.txt", "中.txt", "untracked", false},
      {"?? \"q\".txt", "\"q\".txt", "untracked", false},
      {"?? a -> b", "a -> b", "untracked", false},
      {"?? new\nline", "new\nline", "untracked", false},
  };
  for (const auto& c : cases) {
    auto st = parse_status_output("## main\0"s + c.line + '\0');
    // ASSERT leaves the test before files[0] is read from an empty list. For the rename and copy
    // rows, a size of 1 also proves that the old name was consumed with its entry and not read as
    // another file.
    ASSERT_EQ(st.files.size(), 1u) << c.line;
    EXPECT_EQ(st.files[0].path, c.path) << c.line;
    EXPECT_EQ(st.files[0].status, c.status) << c.line;
    EXPECT_EQ(st.files[0].staged, c.staged) << c.line;
  }
  // "MM a" and "UU d" make the two staged files and " M b" the one modified file. A staged file
  // with further working tree changes is therefore not counted a second time as modified. "xx" is
  // too short for an entry and adds to no count.
  auto st = parse_status_output("## main\0MM a\0 M b\0?? c\0UU d\0xx\0"s);
  EXPECT_EQ(st.staged_count, 2u);
  EXPECT_EQ(st.modified_count, 1u);
  EXPECT_EQ(st.untracked_count, 1u);
}

TEST(GitDiffSections, CountsAndPaths) {
  std::string patch =
      " a.txt | 2 +-\n"
      "diff --git a/a.txt b/a.txt\n"
      "index 1..2 100644\n"
      "--- a/a.txt\n"
      "+++ b/a.txt\n"
      "@@ -1,2 +1,2 @@\n"
      "----removed dashes\n"
      "+++added pluses\n"
      "-old\n"
      "+new\r\n"
      "diff --git a/with space.bin b/with space.bin\n"
      "Binary files a/with space.bin and b/with space.bin differ\n";
  auto d = parse_diff_output(patch);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].path, "a.txt");
  // Inside a hunk, "----" and "+++" lines are a removed and an added line.
  EXPECT_EQ(d[0].additions, 2u);
  EXPECT_EQ(d[0].deletions, 2u);
  // rfind from position 0 can only match at the start, so this is a starts-with check: the stat
  // line before the first file header is in no section.
  EXPECT_EQ(d[0].diff.rfind("diff --git a/a.txt", 0), 0u);
  EXPECT_EQ(d[0].diff.back(), '\n');
  EXPECT_EQ(d[0].diff.find('\r'), std::string::npos);
  EXPECT_EQ(d[1].path, "with space.bin");
  // A binary file still gets its own section, with both counts at zero.
  EXPECT_EQ(d[1].additions + d[1].deletions, 0u);
  EXPECT_TRUE(parse_diff_output("").empty());
}

// The name of each file section, from the forms git writes: quoted names,
// plain names holding " b/", renames and copies whose new name comes later.
TEST(GitDiffSections, FileNamesTable) {
  // Splitting at the first " b/" is not enough. In "a/x b/y.txt b/x b/y.txt" the right split is
  // the one that gives both sides the same name, "x b/y.txt". When old and new names differ, as in
  // "a/x b/a b/x b/c", the later "rename to" line settles it.
  struct Case {
    std::string header, path;
  } cases[] = {
      {"diff --git a/plain.txt b/plain.txt\n", "plain.txt"},
      {"diff --git \"a/tab\\there.txt\" \"b/tab\\there.txt\"\n", "tab\there.txt"},
      {"diff --git \"a/quote\\\"d.txt\" \"b/quote\\\"d.txt\"\n", "quote\"d.txt"},
      {"diff --git \"a/dir with space/new\\nline.txt\" \"b/dir with space/new\\nline.txt\"\n",
       "dir with space/new\nline.txt"},
      {"diff --git a/x b/y.txt b/x b/y.txt\n", "x b/y.txt"},
      {"diff --git a/ lead.txt b/ lead.txt\n", " lead.txt"},
      {"diff --git a/中文 名.txt b/中文 名.txt\n", "中文 名.txt"},
      {"diff --git a/x b/a b/x b/c\nsimilarity index 90%\nrename from x b/a\nrename to x b/c\n", "x b/c"},
      {"diff --git a/old \"b/n\\tew\"\nsimilarity index 90%\nrename from old\nrename to \"n\\tew\"\n", "n\tew"},
      {"diff --git a/old \"b/n\\tew\"\n", "n\tew"},
      {"diff --git \"a/o\\tld\" b/new\n", "new"},
      {"diff --git a/src b/dst\nsimilarity index 100%\ncopy from src\ncopy to dst\n", "dst"},
      {"diff --git a/m b/m\nold mode 100644\nnew mode 100755\n", "m"},
  };
  for (const auto& c : cases) {
    // Each header runs alone and with a hunk. The hunk's "---" and "+++" lines name x on purpose,
    // so the expected path shows that they do not replace the name taken from the header or the
    // rename and copy lines.
    for (const std::string& body : {std::string(), std::string("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n")}) {
      auto d = parse_diff_output(c.header + body + "diff --git a/next b/next\n+n\n");
      ASSERT_EQ(d.size(), 2u) << c.header;
      EXPECT_EQ(d[0].path, c.path) << c.header;
      EXPECT_EQ(d[0].diff, c.header + body) << c.header;
      EXPECT_EQ(d[0].additions, body.empty() ? 0u : 1u) << c.header;
      EXPECT_EQ(d[1].path, "next");
    }
  }
}

TEST(GitDiffSections, HugeFileIsCutAtTheNextHunkAndTheNextFileIsWhole) {
  std::string patch = "diff --git a/big b/big\n--- a/big\n+++ b/big\n";
  // One line is 101 bytes, so a hunk is 12 + 1000 * 101 = 101012 bytes and the file comes to about
  // 2 MB.
  std::string line = "+" + std::string(99, 'x') + "\n";
  for (int hunk = 0; hunk < 20; ++hunk) {
    patch += "@@ -1 +1 @@\n";
    for (int i = 0; i < 1000; ++i) patch += line;
  }
  patch += "diff --git a/small b/small\n@@ -1 +1 @@\n-a\n+b\n";
  auto d = parse_diff_output(patch);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_GT(d[0].diff.size(), kMaxFileDiffBytes);
  // The cut waits for the next hunk header, so the kept text may pass the limit by up to about one
  // hunk of 101012 bytes. The margin of 110000 leaves the rest for the marker.
  EXPECT_LT(d[0].diff.size(), kMaxFileDiffBytes + 110000);
  EXPECT_TRUE(d[0].diff.ends_with(std::string(kDiffTruncatedMarker)));
  EXPECT_EQ(d[0].additions, 9000u);  // nine hunks kept whole, the tenth header crossed the limit
  EXPECT_EQ(d[1].path, "small");
  EXPECT_EQ(d[1].additions, 1u);
  EXPECT_EQ(d[1].deletions, 1u);
  // A text with carriage returns is read line by line; without them, by whole sections: both alike.
  auto with_cr = patch;
  // A single "\r", at the end of the first line, is enough to switch to reading line by line. It
  // is dropped again, so the sections must come out equal.
  with_cr.replace(with_cr.find("\n"), 1, "\r\n");
  auto by_lines = parse_diff_output(with_cr);
  ASSERT_EQ(by_lines.size(), d.size());
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(Json(by_lines[i]), Json(d[i]));
  // These texts end without a newline. The added "\r" selects the other way of reading and must
  // itself vanish from the result, though no "\n" follows it.
  for (const std::string& text : {std::string("stat\ndiff --git a/x b/x\n+a\n-b"), std::string("diff --git a/x b/x")}) {
    EXPECT_EQ(Json(parse_diff_output(text)), Json(parse_diff_output(text + "\r"))) << text;
  }
}

TEST(GitListings, NameStatusRemotesAndBranches) {
  // A rename takes three fields, status, old name and new name, and only the new name is kept. Two
  // records give nothing: M has an empty path, and C75 has a source but no new name. That leaves
  // three of the five.
  auto files = parse_name_status("A\0new.txt\0R100\0old.txt\0moved\tname.txt\0D\0 gone\0M\0\0C75\0a\0"s);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].path, "moved\tname.txt");
  EXPECT_EQ(files[1].status, "renamed");
  EXPECT_EQ(files[2].path, " gone");
  EXPECT_EQ(files[2].status, "deleted");
  EXPECT_FALSE(files[0].staged);

  // The fetch and push lines of origin become one remote, and the line without a name or URL is
  // skipped.
  auto remotes = parse_remote_lines(
      "origin\t/srv/a.git (fetch)\norigin\t/srv/a.git (push)\nupstream\thttps://h/b.git (fetch)\n(fetch)\n");
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[1].name, "upstream");
  EXPECT_EQ(remotes[1].url, "https://h/b.git");

  // Each line holds five NUL-separated fields: current mark, full ref, subject, upstream and
  // tracking counts. Empty fields become nullopt, and so does a count git does not give: "ahead 4"
  // leaves behind unset, where the status header would report 0.
  auto branches = parse_branch_refs((
      "*\0refs/heads/main\0first\0origin/main\0ahead 2, behind 1\n"
      " \0refs/heads/topic\0\0\0\n"
      " \0refs/heads/only-ahead\0s\0origin/x\0ahead 4\n"
      " \0refs/heads/gone\0s\0origin/g\0gone\n"
      " \0refs/remotes/origin/main\0first\0\0\n"s));
  ASSERT_EQ(branches.size(), 5u);
  EXPECT_TRUE(branches[0].is_current);
  EXPECT_EQ(branches[0].upstream, "origin/main");
  EXPECT_EQ(branches[0].ahead, 2u);
  EXPECT_EQ(branches[0].behind, 1u);
  EXPECT_EQ(branches[1].last_commit, std::nullopt);
  EXPECT_EQ(branches[1].upstream, std::nullopt);
  EXPECT_EQ(branches[2].ahead, 4u);
  EXPECT_EQ(branches[2].behind, std::nullopt);
  EXPECT_EQ(branches[3].ahead, std::nullopt);
  EXPECT_EQ(branches[4].name, "remotes/origin/main");
  EXPECT_TRUE(branches[4].is_remote);
}

TEST(GitRecords, JsonShape) {
  // Comparing the dumped text fixes the key names and their order as well as the values. Absent
  // optional values must appear as null, not be left out.
  EXPECT_EQ(Json(GitStatus{}).dump(),
            R"({"is_repo":false,"branch":"","ahead":0,"behind":0,"files":[],"staged_count":0,"modified_count":0,"untracked_count":0})");
  EXPECT_EQ(Json(GitBranch{"topic", false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}).dump(),
            R"({"name":"topic","is_current":false,"is_remote":false,"last_commit":null,"upstream":null,"ahead":null,"behind":null})");
  EXPECT_EQ(Json(GitPushPreview{}).dump(),
            R"({"local_branch":"","remote_branch":"","remote_ref_exists":false,"commits":[],"files":[]})");
}

TEST(GitRecords, ListTextsAreTheJsonOfTheLists) {
  std::vector<GitCommit> commits = {{"abc", "say \"hi\"\t\\", "Ann 中", "now"}, {"def", "\x01ctl", "B", "x"}};
  EXPECT_EQ(commits_json(commits), Json(commits).dump());
  EXPECT_EQ(commits_json({}), "[]");
  // The diff writer's text against the JSON encoder: every ASCII byte, at
  // every place of a 16-byte block, in a path and in the text.
  std::string every;
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  // Shifts 0 to 16 move the bytes through each offset of a block and back to the first one.
  for (std::size_t shift = 0; shift < 17; ++shift) {
    std::string text = std::string(shift, 'x') + every + "中文 " + every;
    DiffJsonWriter w;
    w.begin_file(text);
    // The text arrives in two pieces, cut after the fifth byte of the run of control characters,
    // so escaping must carry on correctly over the join. The line counts are handed over last, in
    // end_file.
    w.append(text.substr(0, shift + 5));
    w.append(text.substr(shift + 5));
    w.end_file(3, 4);
    EXPECT_EQ(w.take(), Json(std::vector<GitFileDiff>{{text, text, 3, 4}}).dump()) << shift;
  }
  EXPECT_EQ(DiffJsonWriter().take(), "[]");
}

// git's output arrives in pieces of whatever size the pipe gives: every split
// of a patch reads as the whole does, and its JSON text is the encoder's.
TEST(GitDiffSections, AnySplitOfTheOutputReadsAsTheWhole) {
  // This file uses "\r\n" throughout and has ten hunks of 1000 lines. The tenth hunk is the one
  // cut off, which leaves the 9000 additions checked at the end.
  std::string big = "diff --git a/big b/big\r\n";
  for (int hunk = 0; hunk < 10; ++hunk) {
    big += "@@ -1 +1 @@\r\n";
    for (int i = 0; i < 1000; ++i) big += "+" + std::string(99, 'y') + "\r\n";
  }
  const std::string patches[] = {
      " a | 2 +-\ndiff --git a/a b/a\nindex 1..2\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-\"old\"\t\\\n+new\x01\r\n",
      // Invalid UTF-8 and characters of two to four bytes, so that splits fall inside them.
      "diff --git a/\xe4\xb8 b/\xe4\xb8\xad\xf0\x9f\x98\x80\n+\xe4\xb8\xad\xff\xc3\n-caf\xc3\xa9\xed\xa0\x80\n",
      "diff --git a/x b/\n+lost\ndiff --git a/y b/y\n+kept\n-without an end",
      "diff --git a/z b/z\r\n\r\n+\r\r\n",
      big + "diff --git a/after b/after\n+1\n",
  };
  for (const auto& patch : patches) {
    auto whole = diff_output_json(patch);
    EXPECT_EQ(whole, Json(parse_diff_output(patch)).dump()) << patch.substr(0, 60);
    // The small steps put piece ends inside characters, between "\r" and "\n" and within header
    // words. 65536 is larger than the short patches, so those arrive in one piece.
    for (std::size_t step : {1, 2, 3, 5, 16, 4093, 65536}) {
      DiffJsonWriter json;
      // The reader passes its sections on to the writer and keeps unfinished input between calls,
      // so each step size needs a fresh pair. finish() has to come before take(), because a last
      // line without a newline is only known to be complete when the input ends.
      DiffReader reader(json);
      for (std::size_t at = 0; at < patch.size(); at += step) reader.feed(std::string_view(patch).substr(at, step));
      reader.finish();
      EXPECT_EQ(json.take(), whole) << "pieces of " << step << ": " << patch.substr(0, 60);
    }
  }
  auto d = parse_diff_output(patches[1]);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].path, "\xe4\xb8\xad\xf0\x9f\x98\x80");
  // Each invalid byte becomes its own U+FFFD: two for the cut-off E4 B8, two for FF C3, and three
  // for ED A0 80, which encodes a surrogate.
  EXPECT_EQ(d[0].diff, "diff --git a/\xef\xbf\xbd\xef\xbf\xbd b/\xe4\xb8\xad\xf0\x9f\x98\x80\n"
                       "+\xe4\xb8\xad\xef\xbf\xbd\xef\xbf\xbd\n-caf\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n");
  EXPECT_EQ(d[0].additions, 1u);
  EXPECT_EQ(d[0].deletions, 1u);
  auto lost = parse_diff_output(patches[2]);
  ASSERT_EQ(lost.size(), 1u);  // a file line without a path keeps nothing
  // The last line had no newline in the input; one is added, so the section text ends in a full
  // line.
  EXPECT_EQ(lost[0].diff, "diff --git a/y b/y\n+kept\n-without an end\n");
  auto cr = parse_diff_output(patches[3]);
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_EQ(cr[0].diff, "diff --git a/z b/z\n\n+\r\n");  // one "\r" dropped per line end
  auto cut = parse_diff_output(patches[4]);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[0].diff.ends_with(std::string(kDiffTruncatedMarker)));
  EXPECT_EQ(cut[0].additions, 9000u);
  EXPECT_EQ(cut[1].additions, 1u);
}

}  // namespace
}  // namespace brinvel::git
