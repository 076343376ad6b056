// The git commands on repositories the tests build with the real git:
// status and diff tables (renames, conflicts, binary and huge files, quoted
// and non-ASCII paths), history and branches, staging and commits, remotes
// with a bare repository, the push preview, and the refusal of hostile refs.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "providers/enhanced_path.h"
#include "git/commands.h"
#include "git/support.h"

namespace brinvel::git {
namespace {

using testing::GitRepo;

// The sections a diff answers, read back from its JSON text.
Result<std::vector<GitFileDiff>> sections(Result<std::string> text) {
  // A failed diff stays an error here, so a test can check the result of sections() with ok()
  // before it looks at a section.
  TRY_ASSIGN(auto t, std::move(text));
  // The tests read the same JSON text that diff answers, so the encoding of paths and patch text
  // is checked along with the counts.
  return Json::parse(t).get<std::vector<GitFileDiff>>();
}

// Compares the path byte for byte, so a name still in git's quoted form is not found. The pointer
// reaches into the vector passed in and is good only while that vector lives unchanged; an absent
// path gives nullptr, which callers must rule out before reading a field.
const GitFileChange* find(const std::vector<GitFileChange>& files, const std::string& path) {
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

// One repository holds a staged rename, a file changed both in the index and after it, an unstaged
// deletion, an unstaged edit and three untracked files, so the table shows how status sorts them
// side by side.
TEST(GitLocalStatus, WorkTreeTable) {
  GitRepo repo;
  // The order matters: old.txt, both.txt and del.txt are committed first, then the rename and the
  // first edit of both.txt go into the index, and what follows stays in the work tree. deep/dir
  // holds a single file, which must be listed by its own path and not as a folder.
  repo.run(
      "printf 'one\\n' > old.txt && printf 'x\\n' > both.txt && printf 'd\\n' > del.txt && git add . && "
      "git commit -qm second && git mv old.txt new.txt && printf 'y\\n' >> both.txt && git add both.txt && "
      "printf 'z\\n' >> both.txt && rm del.txt && printf 'w\\n' >> README.md && mkdir -p deep/dir && "
      "printf u > deep/dir/u.txt && printf t > \"$(printf 'tab\\there')\" && printf c > 中文.txt");
  LocalRunner r(repo.path());
  auto st = status(r);
  ASSERT_TRUE(st.ok()) << st.error().text().shown(words_for_test());
  EXPECT_TRUE(st->is_repo);
  EXPECT_EQ(st->branch, "main");
  struct Row {
    std::string path, status;
    bool staged;
  } rows[] = {
      {"new.txt", "renamed", true},        {"both.txt", "modified", true},     {"del.txt", "deleted", false},
      {"README.md", "modified", false},    {"deep/dir/u.txt", "untracked", false},
      {"tab\there", "untracked", false},   {"中文.txt", "untracked", false},
  };
  // Rows are looked up by path, so the order in which status lists the files is not part of this
  // test.
  for (const auto& row : rows) {
    auto f = find(st->files, row.path);
    ASSERT_NE(f, nullptr) << row.path;
    EXPECT_EQ(f->status, row.status) << row.path;
    EXPECT_EQ(f->staged, row.staged) << row.path;
  }
  // Each file is counted once. new.txt and both.txt make the 2 staged; both.txt also has an
  // unstaged edit but is not counted again, so the 2 modified are del.txt and README.md. A
  // deletion in the work tree counts as modified.
  EXPECT_EQ(st->staged_count, 2u);
  EXPECT_EQ(st->modified_count, 2u);
  EXPECT_EQ(st->untracked_count, 3u);
}

// A folder without a repository and an empty project path are both answers, not errors; a
// conflicting merge then shows how an unmerged file is reported.
TEST(GitLocalStatus, NotARepositoryEmptyPathAndConflict) {
  testing::TempDir plain;
  LocalRunner none(plain.path().string());
  auto st = status(none);
  ASSERT_TRUE(st.ok());
  // Compared as JSON with a default GitStatus, so a field left filled in by mistake shows up
  // without being named here.
  EXPECT_EQ(Json(*st), Json(GitStatus{}));
  LocalRunner empty("");
  EXPECT_FALSE(status(empty)->is_repo);

  GitRepo repo;
  // Both branches rewrite the same line of README.md, so the merge has to stop in a conflict. git
  // exits nonzero then, and `|| true` keeps the fixture's command from failing on it.
  repo.run(
      "git checkout -qb other && printf 'theirs\\n' > README.md && git commit -qam theirs && git checkout -q main && "
      "printf 'ours\\n' > README.md && git commit -qam ours && (git merge -q other >/dev/null 2>&1 || true)");
  LocalRunner r(repo.path());
  st = status(r);
  ASSERT_EQ(st->files.size(), 1u);
  EXPECT_EQ(st->files[0].status, "conflict");
  // A conflict is reported as staged and adds one to staged_count, although nobody has staged a
  // resolution.
  EXPECT_TRUE(st->files[0].staged);
  EXPECT_EQ(st->staged_count, 1u);
}

TEST(GitLocalDiff, TextBinaryHugeAndStaged) {
  GitRepo repo;
  // The NUL bytes make git take blob.bin for binary. `git add -N` records a new file without its
  // contents, which is what makes huge.txt and 'with space.txt' appear in the unstaged diff as
  // additions; a plain untracked file would be missing from it.
  repo.run(
      "printf '\\x00\\x01bin' > blob.bin && seq 1 10 > nums.txt && git add . && git commit -qm files && "
      "printf '\\x00\\x02other' > blob.bin && sed -i 's/^3$/three/' nums.txt && "
      "printf 'staged line\\n' >> README.md && git add README.md && "
      "for i in $(seq 1 30); do printf '@@ block %d\\n' $i; head -c 40000 /dev/zero | tr '\\0' 'a'; echo; done > huge.txt && "
      "git add -N huge.txt && printf 's\\n' > 'with space.txt' && git add -N 'with space.txt'");
  LocalRunner r(repo.path());
  auto unstaged = sections(diff(r, std::nullopt, false));
  ASSERT_TRUE(unstaged.ok()) << unstaged.error().text().shown(words_for_test());
  std::map<std::string, GitFileDiff> by_path;
  // Keyed by path, so the checks below do not rest on the order of the sections.
  for (auto& d : *unstaged) by_path[d.path] = d;
  ASSERT_TRUE(by_path.count("nums.txt"));
  EXPECT_EQ(by_path["nums.txt"].additions, 1u);
  EXPECT_EQ(by_path["nums.txt"].deletions, 1u);
  ASSERT_TRUE(by_path.count("blob.bin"));
  EXPECT_NE(by_path["blob.bin"].diff.find("Binary files"), std::string::npos);
  // A binary section has no hunk lines to count, so both numbers stay 0 while the text still tells
  // that the files differ.
  EXPECT_EQ(by_path["blob.bin"].additions + by_path["blob.bin"].deletions, 0u);
  ASSERT_TRUE(by_path.count("with space.txt"));
  EXPECT_FALSE(by_path.count("README.md"));  // staged only
  // huge.txt has 30 blocks of two lines each, a "@@ block" line and one of 40000 letters, hence
  // the 60 additions checked below. In the patch its "@@" lines carry a leading "+", so they must
  // not be taken for hunk headers where the text could be cut.
  ASSERT_TRUE(by_path.count("huge.txt"));
  // An added file is one hunk: it stays whole; the truncation happens at the next hunk header only.
  EXPECT_EQ(by_path["huge.txt"].additions, 60u);

  // With the path given and staged true, only the index side of README.md is answered; the entries
  // made by `git add -N` stay out.
  auto staged = sections(diff(r, std::string("README.md"), true));
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ((*staged)[0].path, "README.md");
  EXPECT_EQ((*staged)[0].additions, 1u);

  testing::TempDir plain;
  LocalRunner none(plain.path().string());
  // Outside a repository a diff is the empty JSON list and not an error, in line with status.
  EXPECT_EQ(diff(none, std::nullopt, false).value(), "[]");
}

// A deleted file whose lines start with "--", "++", "---" and "+++": inside
// its hunk every one of them is a deleted line, as git's numstat counts.
TEST(GitLocalDiff, LinesStartingWithDashesAndPlusesCountAsGitCounts) {
  GitRepo repo;
  // A patch puts "-" before each deleted line, so "--script" appears as "---script" and looks like
  // the header that names the old file. Counting by the first characters alone would skip it and
  // give fewer than 5.
  repo.run("printf -- '--script\\n++plus\\n---x\\n+++y\\nplain\\n' > f.txt && git add f.txt && git commit -qm f && "
           "git rm -q f.txt");
  LocalRunner r(repo.path());
  auto d = sections(diff(r, std::nullopt, true));
  ASSERT_TRUE(d.ok()) << d.error().text().shown(words_for_test());
  ASSERT_EQ(d->size(), 1u);
  // Git's own count is checked first, so the 5 expected below is shown to be git's number for this
  // very fixture.
  EXPECT_EQ(repo.run("git diff --cached --numstat"), "0\t5\tf.txt\n");
  EXPECT_EQ((*d)[0].additions, 0u);
  EXPECT_EQ((*d)[0].deletions, 5u);
}

// Many small hunks, unlike the single large one of huge.txt, give the cut places where it can
// happen.
TEST(GitLocalDiff, ManyHunksPastTheLimitAreCut) {
  GitRepo repo;
  // Every tenth of 4000 lines is replaced, which makes 400 changes. Nine unchanged lines lie
  // between two of them, more than the 3 + 3 lines of context, so git writes 400 separate hunks;
  // each holds a padding of 2000 zeros, about 800 KB together.
  repo.run("for i in $(seq 1 4000); do printf 'line %d\\n' $i; done > big.txt && git add big.txt && git commit -qm big && "
           "awk '{ if (NR % 10 == 0) print \"changed \" $0 \" \" sprintf(\"%02000d\", 0); else print }' big.txt > t && mv t big.txt");
  LocalRunner r(repo.path());
  auto d = sections(diff(r, std::nullopt, false));
  ASSERT_EQ(d->size(), 1u);
  const auto& f = (*d)[0];
  EXPECT_TRUE(f.diff.ends_with(std::string(kDiffTruncatedMarker)));
  // The text may pass the limit a little, since the cut waits for a hunk's end and the marker is
  // added after it. One hunk here is a little over 2000 bytes, well inside the 20000 allowed.
  EXPECT_LT(f.diff.size(), kMaxFileDiffBytes + 20000);
  // Uncut, the diff would have 400 additions. Fewer show that the counts cover what is kept in the
  // text, not what git wrote.
  EXPECT_LT(f.additions, 400u);
  // Each hunk has one deletion and one addition, so equal numbers mean that no hunk was cut in the
  // middle.
  EXPECT_EQ(f.additions, f.deletions);
}

// A diff written while git runs is the encoding of git's whole patch, cut
// into pieces only past the first 256 KiB; a failure before then writes
// nothing, and a reader that goes away gets nothing more.
TEST(GitLocalDiff, WrittenWhileGitRunsEqualsTheWholePatchEncoded) {
  GitRepo repo;
  // The sed call changes the lines whose number ends in 0, 300 in each of the 40 files, which
  // makes the patch large enough to be sent in pieces. Quotes, a tab and "é" need care in JSON,
  // the lone byte \351 is not valid UTF-8, and the file with quotes in its name is staged so that
  // the staged case has something to show.
  repo.run(
      "for f in $(seq 1 40); do seq 1 3000 | sed \"s/$/ line of file $f/\" > f$f.txt; done && "
      "printf 'caf\\351\\r\\n' > latin.txt && git add . && git commit -qm files && "
      "for f in $(seq 1 40); do sed -i 's/0 line/0 changed \"line\"\\tend é/' f$f.txt; done && "
      "printf 'caf\\351 again\\r\\n' > latin.txt && printf 'new\\n' > 'quoted \"name\".txt' && git add 'quoted \"name\".txt'");
  LocalRunner r(repo.path());
  struct Case {
    const char* name;
    OptText file;
    bool staged;
    bool many_pieces;
  };
  // Only the diff over every file is large enough to be split; the others cover the short path,
  // down to a file git knows nothing about, where nothing has changed.
  const std::vector<Case> cases = {
      {"every file", std::nullopt, false, true},
      {"staged", std::nullopt, true, false},
      {"one file", std::string("f7.txt"), false, false},
      {"invalid UTF-8 and CR", std::string("latin.txt"), false, false},
      {"no change", std::string("absent.txt"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain run must ask git for the same patch as write_diff does, with the same choice of
    // index and file. If write_diff gets another option that alters the patch, it belongs here
    // too.
    std::vector<std::string> args{"diff"};
    if (c.staged) args.push_back("--cached");
    args.insert(args.end(), {"--no-color", "-p"});
    if (c.file) args.insert(args.end(), {"--", *c.file});
    auto plain = r.run(args, kGitPatchLimit, std::nullopt);
    // Two layers are checked: the outer ok() says that git could be run, the inner one that it
    // ended with success.
    ASSERT_TRUE(plain.ok() && plain->ok()) << (plain.ok() ? plain->err_text() : plain.error().text().shown(words_for_test()));
    // diff_output_json encodes the finished patch in one go and so serves as the reference for the
    // text that write_diff builds while git is still writing.
    const std::string expected = diff_output_json(plain->take_out());
    std::vector<std::string> pieces;
    ASSERT_TRUE(write_diff(r, c.file, c.staged, [&](std::string_view p) {
                  // The view is copied into a string at once, because the bytes behind it are not
                  // promised to last beyond the call. Returning true asks for more.
                  pieces.emplace_back(p);
                  return true;
                }).ok());
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, expected);
    // One or two pieces still count as unsplit; only a third shows that text was handed over while
    // git was running.
    EXPECT_EQ(pieces.size() > 2, c.many_pieces) << pieces.size() << " pieces of " << joined.size();
    if (c.many_pieces) {
      // The first piece of a split diff must hold at least 262144 bytes, since up to that point a
      // failure of git can still be answered as an error with nothing written.
      EXPECT_GE(pieces.front().size(), 256u * 1024);
    }
  }
  // A path outside the repository fails in git before anything is written.
  int writes = 0;
  // The callback would accept everything, as ++writes is above 0 from the first call on, so the 0
  // checked below means that it was never called.
  auto outside = write_diff(r, std::string("/"), false, [&](std::string_view) { return ++writes > 0; });
  EXPECT_FALSE(outside.ok());
  EXPECT_EQ(writes, 0);
  // A reader gone after its first piece is handed nothing more.
  writes = 0;
  // On the first call ++writes is 1 and the callback returns false, which tells write_diff that
  // the reader has gone. The diff over every file is used because it has more pieces to offer;
  // stopping early is still a success.
  EXPECT_TRUE(write_diff(r, std::nullopt, false, [&](std::string_view) { return ++writes > 1; }).ok());
  EXPECT_EQ(writes, 1);
  // Outside a repository: the empty list, as the whole reply gives.
  testing::TempDir plain;
  LocalRunner none(plain.path().string());
  std::string text;
  ASSERT_TRUE(write_diff(none, std::nullopt, false, [&](std::string_view p) {
                text += p;
                return true;
              }).ok());
  EXPECT_EQ(text, "[]");
}

// Git's own numbers for a patch: "--numstat -z" per path (a rename under its
// new name); a binary file has none.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> git_numstat(const GitRepo& repo,
                                                                           std::vector<std::string> args) {
  // git is started with an argument list and no shell, so blanks, quotes and newlines in a name
  // arrive unchanged. Literal pathspecs make "star*" mean the file of that name and not a pattern.
  process::Command cmd("git", {"-c", "core.quotepath=false", "--literal-pathspecs"});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = repo.path();
  auto run = process::run(cmd, {});
  // An ASSERT cannot stand in a function that returns a value, so the failure is only noted here
  // and the check below leaves with an empty map before the output is read.
  EXPECT_TRUE(run.ok() && run->status.success()) << args[0];
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
  if (!run.ok()) return out;
  std::vector<std::string> records;
  std::string_view text = run->out;
  // With -z the records end in NUL, so a newline or tab inside a name does no harm. Should the
  // last record lack its NUL, substr stops at the end of the text and pos is set to the end, which
  // ends the loop.
  for (std::size_t pos = 0; pos < text.size();) {
    auto nul = text.find('\0', pos);
    records.emplace_back(text.substr(pos, nul - pos));
    pos = nul == std::string_view::npos ? text.size() : nul + 1;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& rec = records[i];
    // For "2\t1\tstar*" the tabs are at 1 and 3, which gives 2 additions, 1 deletion and the path
    // from position 4. Just the first two tabs are separators; a later one, as in "tab\there.txt",
    // belongs to the name.
    auto t1 = rec.find('\t'), t2 = rec.find('\t', t1 + 1);
    std::string path = rec.substr(t2 + 1);
    if (path.empty()) {  // a rename: the old name, then the new one
      // A rename leaves the path of its own record empty and puts the two names in the next two
      // records. Adding 2 to i, besides the loop's own step, keeps those names from being read as
      // counts.
      path = records.at(i + 2);
      i += 2;
    }
    // rec still refers to the record with the numbers even after i has moved on. stoul throws on
    // the "-" that numstat prints for a binary file, so this helper is for patches of text files.
    out[path] = {std::stoul(rec.substr(0, t1)), std::stoul(rec.substr(t1 + 1, t2 - t1 - 1))};
  }
  return out;
}

// Brings the sections into the same shape as git_numstat, so one comparison covers missing paths,
// extra paths and wrong counts.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts_of(const std::vector<GitFileDiff>& sections) {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& d : sections) out[d.path] = {d.additions, d.deletions};
  return out;
}

// Names git quotes in its plain output, or that fool a reader of it (" b/",
// a leading blank, a glob character, an option), through every command that
// answers paths: each path and count against git's own "-z --numstat". The
// contents hold lines starting "--" and "++", which are no patch headers.
TEST(GitLocalPaths, HostileNamesMatchGit) {
  GitRepo repo;
  std::vector<std::string> names = {"tab\there.txt", "quote\"d.txt", "dir with space/new\nline.txt", "x b/y.txt",
                                    " lead.txt",     "中文 名.txt",   "-rf",                          "star*"};
  // Writes through the file system and not through a shell line, so no name here needs quoting;
  // the parent folders are made because two of the names contain a slash.
  auto write = [&](const std::string& name, const std::string& body) {
    auto p = repo.dir.path() / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  };
  // These ten lines never change. They keep the moved file similar enough to its old self for git
  // to pair the two as a rename.
  const std::string common = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  for (const auto& n : names) write(n, common + "keep\n--script\n++plus\nlast\n");
  repo.run("git add -A && git commit -qm base");
  // This second version is staged. Against the base it drops "--script" and adds "--dash" and
  // "new", so the staged diff has 2 additions and 1 deletion per file.
  for (const auto& n : names) write(n, common + "keep\n++plus\n--dash\nlast\nnew\n");
  repo.run("git add -A && git mv 'x b/y.txt' 'x b/moved.txt'");
  // Position 3 held "x b/y.txt", which no longer exists after the move; every loop from here on
  // must use the new name. Keep the index in step with the list above.
  names[3] = "x b/moved.txt";
  // A third version stays in the work tree. Against the index it drops "++plus", "--dash", "last"
  // and "new" and adds "+++triple", 1 addition and 4 deletions, so the staged and unstaged counts
  // cannot be mistaken for each other.
  for (const auto& n : names) write(n, common + "keep\n+++triple\n");
  LocalRunner r(repo.path());

  auto st = status(r);
  ASSERT_TRUE(st.ok()) << st.error().text().shown(words_for_test());
  std::set<std::string> listed;
  for (const auto& f : st->files) listed.insert(f.path);
  // Equal sets rule out a missing file, an extra one and a name left in its quoted form, all in
  // one check.
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(find(st->files, "x b/moved.txt")->status, "renamed");

  auto work = sections(diff(r, std::nullopt, false));
  ASSERT_TRUE(work.ok()) << work.error().text().shown(words_for_test());
  EXPECT_EQ(counts_of(*work), git_numstat(repo, {"diff", "--numstat", "-z"}));
  auto staged = sections(diff(r, std::nullopt, true));
  ASSERT_TRUE(staged.ok()) << staged.error().text().shown(words_for_test());
  // -M makes git pair the moved file as a rename, so both sides list it once, under its new name.
  EXPECT_EQ(counts_of(*staged), git_numstat(repo, {"diff", "--cached", "-M", "--numstat", "-z"}));
  for (const auto& n : names) {
    // Each name goes back in as a path: "-rf" must not be read as an option, nor may "star*" match
    // other files.
    auto one = sections(diff(r, n, false));
    ASSERT_TRUE(one.ok()) << n;
    EXPECT_EQ(counts_of(*one), git_numstat(repo, {"diff", "--numstat", "-z", "--", n})) << n;
  }

  // Commits the index, the second version, and leaves the third in the work tree, so the commit's
  // counts are those of the staged diff.
  ASSERT_TRUE(commit(r, "hostile names").ok());
  auto files = commit_files(r, "HEAD");
  ASSERT_TRUE(files.ok()) << files.error().text().shown(words_for_test());
  std::set<std::string> committed;
  for (const auto& f : *files) committed.insert(f.path);
  // -r goes down into the folders, and --no-commit-id keeps the commit's hash out of the output,
  // where it would be read as a record.
  auto whole = git_numstat(repo, {"diff-tree", "-r", "-M", "--no-commit-id", "--numstat", "-z", "HEAD"});
  std::set<std::string> expected;
  for (const auto& [path, counts] : whole) expected.insert(path);
  EXPECT_EQ(committed, expected);
  EXPECT_EQ(find(*files, "x b/moved.txt")->status, "renamed");
  for (const auto& f : *files) {
    // Each name as the list gave it, back into the commit's file diff, with
    // the counts git gives it in the whole commit (a rename from its old name).
    auto one = sections(commit_file_diff(r, "HEAD", f.path));
    ASSERT_TRUE(one.ok()) << f.path;
    // The expected map has exactly one entry, so a section for any other file fails the check as
    // well as a wrong count.
    EXPECT_EQ(counts_of(*one), (std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>{{f.path, whole[f.path]}}))
        << f.path;
  }
  // Had the dash of "-rf" been lost on the way, a file called "rf" could have been left behind.
  EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / "rf"));
}

TEST(GitLocalFiles, ContentsAndCommitDetails) {
  GitRepo repo;
  repo.run("seq 1 20 > a.txt && git add a.txt && git commit -qm a && git mv a.txt b.txt && "
           "seq 1 21 > b.txt && git add b.txt && git commit -qm move && printf 'work\\n' > only-here.txt");
  LocalRunner r(repo.path());
  EXPECT_EQ(file_at_rev(r, "HEAD", "b.txt").value(), repo.run("seq 1 21"));
  EXPECT_EQ(file_at_rev(r, "HEAD~1", "a.txt").value(), repo.run("seq 1 20"));
  // A path the commit does not have reads as empty text and not as an error, whether the work tree
  // has the file or not.
  EXPECT_EQ(file_at_rev(r, "HEAD", "only-here.txt").value(), "");
  EXPECT_EQ(file_at_rev(r, "HEAD", "never.txt").value(), "");
  auto first = repo.run("git rev-list --max-parents=0 HEAD");
  // Twelve characters are still a usable short hash, and the cut also drops the newline that
  // rev-list prints.
  first = first.substr(0, 12);
  auto files = commit_files(r, first);
  ASSERT_EQ(files->size(), 1u);
  // The first commit has no parent to compare with; its file still has to be listed, as added.
  EXPECT_EQ((*files)[0].status, "added");
  // Blanks around the reference are trimmed before it is checked, while a blank inside it, as in
  // "a b" below, is refused.
  auto moved = commit_files(r, " HEAD ");
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].path, "b.txt");
  EXPECT_EQ((*moved)[0].status, "renamed");
  // A well-formed hash that names no commit gives an empty list, unlike a malformed reference,
  // which is an error.
  EXPECT_TRUE(commit_files(r, "0123456789abcdef")->empty());
  EXPECT_EQ(commit_files(r, "a b").error().text().shown(words_for_test()), "非法的 commit 引用");
  EXPECT_EQ(commit_files(r, "-x").error().text().shown(words_for_test()), "非法的 commit 引用");
  auto one = sections(commit_file_diff(r, "HEAD~1", "a.txt"));
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].additions, 20u);
  // The moved and edited file opens as the rename git shows, not as a new file.
  auto renamed = sections(commit_file_diff(r, "HEAD", "b.txt"));
  ASSERT_TRUE(renamed.ok()) << renamed.error().text().shown(words_for_test());
  ASSERT_EQ(renamed->size(), 1u);
  EXPECT_EQ((*renamed)[0].path, "b.txt");
  // The old file has 20 lines and the new one 21 with the same beginning, so the rename holds 1
  // addition and no deletion.
  EXPECT_EQ(std::make_pair((*renamed)[0].additions, (*renamed)[0].deletions), std::make_pair(1u, 0u));
  EXPECT_NE((*renamed)[0].diff.find("rename from a.txt\nrename to b.txt\n"), std::string::npos) << (*renamed)[0].diff;
  EXPECT_EQ((*renamed)[0].diff.find("new file mode"), std::string::npos) << (*renamed)[0].diff;
  EXPECT_EQ(commit_file_diff(r, "HEAD", "  ").error().text().shown(words_for_test()), "文件路径为空");
  testing::TempDir plain;
  LocalRunner none(plain.path().string());
  // file_at_rev does tell of a missing repository, since empty text already stands for a file the
  // commit does not have.
  EXPECT_EQ(file_at_rev(none, "HEAD", "a").error().text().shown(words_for_test()), "当前目录不是 Git 仓库");
}

TEST(GitLocalHistory, LogAndBranches) {
  GitRepo repo;
  // The committer date in 2030 puts the commit "side" ahead of c12 in the log whatever the time of
  // the run. --no-ff forces a merge commit even though main has not moved.
  repo.run("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do printf \"$i\\n\" >> n.txt; git add n.txt; git commit -qm \"c$i\"; done && "
           "git checkout -qb side && printf s > s.txt && git add s.txt && "
           "GIT_COMMITTER_DATE=2030-01-01T00:00:00 git commit -qm side && git checkout -q main && "
           "git merge -q --no-ff side -m merged");
  LocalRunner r(repo.path());
  auto l = log(r, std::nullopt, std::nullopt);
  // Without a limit the log stops at 10 entries, though 14 commits would qualify.
  ASSERT_EQ(l->size(), 10u);
  EXPECT_EQ((*l)[0].message, "side");  // merge commits are left out
  EXPECT_EQ((*l)[0].author, "Test User");
  EXPECT_TRUE(log(r, 0u, std::nullopt)->empty());
  // A limit past git's int (2^31 and up) asks for every commit; git never
  // sees a number it would wrap to a negative one.
  const auto every = log(r, 1000u, std::nullopt);  // the fixture's first commit, the twelve and "side"
  ASSERT_EQ(every->size(), 14u);
  // The three values are the largest signed 32-bit int, the next number, which no longer fits it,
  // and the largest unsigned one.
  for (std::uint32_t all : {2147483647u, 2147483648u, 4294967295u})
    EXPECT_EQ(log(r, all, std::nullopt)->size(), every->size()) << all;
  // main is the merge, so main~1 is c12 and main~2 is c11; the blanks around the reference are
  // trimmed.
  EXPECT_EQ(log(r, 1u, std::string("  main~2  "))->at(0).message, "c11");
  // A repository without a commit has no HEAD for git to read, yet its history is empty and not an
  // error.
  GitRepo empty(false);
  LocalRunner er(empty.path());
  EXPECT_TRUE(log(er, std::nullopt, std::nullopt)->empty());

  ASSERT_TRUE(create_branch(r, "topic", std::string("main~1"), false).ok());
  // A blank start point counts as none given, and the last argument switches to the new branch, as
  // the next check shows.
  ASSERT_TRUE(create_branch(r, "feature/x", std::string(" "), true).ok());
  EXPECT_EQ(current_branch(r).value(), "feature/x");
  // Without an old name the current branch is renamed, here feature/x. A later step that needs the
  // old name would not find it.
  ASSERT_TRUE(rename_branch(r, std::nullopt, "feature/y").ok());
  ASSERT_TRUE(checkout_branch(r, "main", false).ok());
  auto bs = branches(r, false);
  std::vector<std::string> names;
  for (auto& b : *bs) names.push_back(b.name);
  // The branches come sorted by name, which the checks at position 1 rely on to reach main.
  EXPECT_EQ(names, (std::vector<std::string>{"feature/y", "main", "side", "topic"}));
  EXPECT_TRUE(bs->at(1).is_current);
  EXPECT_EQ(bs->at(1).upstream, std::nullopt);
  EXPECT_EQ(bs->at(1).last_commit, "merged");
  // Gives topic a commit that no other branch has, so that deleting it without force is refused by
  // git and with force goes through.
  repo.run("git checkout -q topic && printf t > t.txt && git add t.txt && git commit -qm unmerged && git checkout -q main");
  auto refused = delete_branch(r, "topic", false);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 is a test for a prefix: the fixed part of the message is compared, and
  // git's own words after it may differ between versions.
  EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("删除分支 topic 失败: ", 0), 0u);
  EXPECT_TRUE(delete_branch(r, "topic", true).ok());
  EXPECT_EQ(checkout_branch(r, "nope", true).error().text().shown(words_for_test()).rfind("git checkout -f nope 失败: ", 0), 0u);
  EXPECT_EQ(create_branch(r, "   ", std::nullopt, false).error().text().shown(words_for_test()), "分支名不能为空");
  EXPECT_EQ(rename_branch(r, std::nullopt, " ").error().text().shown(words_for_test()), "新分支名不能为空");
  repo.run("git checkout -q --detach HEAD");
  // On a detached HEAD the two answers differ: current_branch gives an empty name, status gives
  // "HEAD".
  EXPECT_EQ(current_branch(r).value(), "");
  EXPECT_EQ(status(r)->branch, "HEAD");
}

// A branch name is refused exactly when git refuses it; "@" alone, which
// git's check reads as the current branch, is refused as git branch does.
TEST(GitLocalBranches, NamesAsGitJudgesThem) {
  GitRepo repo;
  const std::vector<std::string> names = {
      "main", "féature/ünïcode-分支", "feat+x", "a@b", "#x", "a,b", "\"q\"", "a{b}", "v1.0", "x-", "😀",
      "HEAD", "-x", "--all", "a b", "a\tb", "a~1", "a^", "a:b", "a?", "a*", "a[b", "a\\b", "/a", "a/", "a//b",
      "a.", ".a", "a/.b", "a.lock", "a/b.lock/c", "a..b", "a@{1}", "@{-1}", "a\x7f", "x/.", ""};
  for (const auto& n : names) {
    // The expected answer is asked from git for each name and not written in the list, so the rule
    // cannot drift away from the git that is installed.
    process::Command cmd("git", {"check-ref-format", "--branch", n});
    cmd.cwd = repo.path();
    auto run = process::run(cmd, {});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(is_valid_branch_name(n), run->status.success()) << n;
  }
  EXPECT_FALSE(is_valid_branch_name("@"));
}

// Branches with names beyond ASCII go through every branch command, and a
// log of a refused or unknown ref is an error, never another history.
TEST(GitLocalBranches, UnicodeBranchesAndRefusedLogRefs) {
  GitRepo repo;
  LocalRunner r(repo.path());
  const std::string name = "féature/ünïcode-分支";
  ASSERT_TRUE(create_branch(r, name, std::nullopt, true).ok());
  EXPECT_EQ(current_branch(r).value(), name);
  repo.run("printf u > u.txt && git add u.txt && git commit -qm on-unicode");
  ASSERT_TRUE(checkout_branch(r, "main", false).ok());
  auto on_branch = log(r, 1u, name);
  ASSERT_TRUE(on_branch.ok()) << on_branch.error().text().shown(words_for_test());
  EXPECT_EQ(on_branch->at(0).message, "on-unicode");
  const std::string renamed = "修复/ß-1";
  ASSERT_TRUE(rename_branch(r, name, renamed).ok());
  ASSERT_TRUE(checkout_branch(r, renamed, false).ok());
  EXPECT_EQ(status(r)->branch, renamed);
  ASSERT_TRUE(checkout_branch(r, "main", false).ok());
  // Force is needed, because the commit "on-unicode" was never merged into main.
  ASSERT_TRUE(delete_branch(r, renamed, true).ok());
  EXPECT_EQ(repo.run("git branch --format='%(refname:short)'"), "main\n");
  // A file named as the branch is never what a checkout means.
  repo.run("git branch same && printf changed > README.md && cp README.md same");
  // The branch points to the same commit as main, so the uncommitted change to README.md does not
  // stand in the way of the switch.
  ASSERT_TRUE(checkout_branch(r, "same", false).ok());
  EXPECT_EQ(current_branch(r).value(), "same");

  EXPECT_EQ(create_branch(r, "a..b", std::nullopt, false).error().text().shown(words_for_test()), "非法的分支名: a..b");
  EXPECT_EQ(rename_branch(r, std::nullopt, "x.lock").error().text().shown(words_for_test()), "非法的分支名: x.lock");
  EXPECT_EQ(log(r, 1u, std::string("--output=x")).error().text().shown(words_for_test()), "非法的 git 引用: --output=x");
  EXPECT_EQ(log(r, 1u, std::string("has space")).error().text().shown(words_for_test()), "非法的 git 引用: has space");
  // This name is well formed, so it passes the check on the reference and fails in git; hence the
  // message about a failed command and not the one for a refused reference.
  auto unknown = log(r, 1u, std::string("no-such-branch"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text().shown(words_for_test()).rfind("git log no-such-branch 失败: ", 0), 0u) << unknown.error().text().shown(words_for_test());
  // A blank reference counts as none, and the log starts from the current branch.
  EXPECT_EQ(log(r, 1u, std::string("  "))->at(0).message, "first commit");
}

TEST(GitLocalChanges, StageUnstageCommitPatchDiscard) {
  GitRepo repo;
  LocalRunner r(repo.path());
  repo.run("printf 'a\\n' > 'two words.txt' && printf 'b\\n' > -dash.txt && printf 'more\\n' >> README.md");
  // An empty list succeeds and stages nothing. Were it taken as "everything", README.md would be
  // staged too and the count below would be 3 and not 2.
  EXPECT_TRUE(stage(r, {}).ok());
  ASSERT_TRUE(stage(r, {"two words.txt", "-dash.txt"}).ok());
  EXPECT_EQ(status(r)->staged_count, 2u);
  ASSERT_TRUE(unstage(r, {"-dash.txt"}).ok());
  EXPECT_EQ(status(r)->staged_count, 1u);
  EXPECT_EQ(commit(r, " \n \n").error().text().shown(words_for_test()), "提交消息不能为空");
  // Quotes, a dollar sign, backticks and a backslash would all be altered by a shell; the log
  // below shows that the message reaches git as it was given.
  auto hash = commit(r, "feat: 加入 \"quotes\" $HOME `tick` \\back\n\nbody line\n");
  ASSERT_TRUE(hash.ok()) << hash.error().text().shown(words_for_test());
  // The output of rev-parse ends in a newline, which is why 1 is taken off; the hash returned has
  // the short form and no newline.
  EXPECT_EQ(hash->size(), repo.run("git rev-parse --short HEAD").size() - 1);
  EXPECT_EQ(repo.run("git log -1 --format=%B"), "feat: 加入 \"quotes\" $HOME `tick` \\back\n\nbody line\n\n");
  // Nothing is staged any more, but README.md is changed and -dash.txt is untracked, so git
  // refuses with an explanation.
  auto nothing = commit(r, "again");
  ASSERT_FALSE(nothing.ok());
  // git tells why on its standard output, with nothing on standard error.
  EXPECT_EQ(nothing.error().text().shown(words_for_test()).rfind("git commit 失败:  On branch main", 0), 0u) << nothing.error().text().shown(words_for_test());
  EXPECT_NE(nothing.error().text().shown(words_for_test()).find("no changes added"), std::string::npos);

  // One hunk of the work-tree diff staged, then unstaged, then discarded.
  auto d = sections(diff(r, std::string("README.md"), false));
  ASSERT_EQ(d->size(), 1u);
  // The first flag reverses the patch and the second aims it at the work tree instead of the
  // index: false, false stages the hunk, true, false unstages it, and true, true removes it from
  // the file. The patch is the section's text exactly as diff gave it.
  ASSERT_TRUE(apply_patch(r, (*d)[0].diff, false, false).ok());
  EXPECT_EQ(sections(diff(r, std::string("README.md"), true))->size(), 1u);
  ASSERT_TRUE(apply_patch(r, (*d)[0].diff, true, false).ok());
  EXPECT_EQ(diff(r, std::string("README.md"), true).value(), "[]");
  ASSERT_TRUE(apply_patch(r, (*d)[0].diff, true, true).ok());
  // The index was restored before the work tree was reversed, so README.md is back at its
  // committed text on both sides.
  EXPECT_EQ(repo.run("cat README.md"), "hello\n");
  EXPECT_EQ(apply_patch(r, " \n\n", false, false).error().text().shown(words_for_test()), "patch 为空，无可应用的内容");
  auto bad = apply_patch(r, "not a patch\n", false, true);
  EXPECT_EQ(bad.error().text().shown(words_for_test()).rfind("git apply 失败: ", 0), 0u);
  repo.run("printf 'changed\\n' > 'two words.txt'");
  ASSERT_TRUE(discard(r, {"two words.txt"}).ok());
  // discard brings back the recorded text, "a", and drops the edit made just before.
  EXPECT_EQ(repo.run("cat 'two words.txt'"), "a\n");
  testing::TempDir plain;
  LocalRunner none(plain.path().string());
  EXPECT_EQ(stage(none, {"x"}).error().text().shown(words_for_test()), "当前目录不是 Git 仓库");
  // The empty list is answered before the repository is looked for, so it succeeds even here,
  // while a named file is refused.
  EXPECT_TRUE(stage(none, {}).ok());
}

// A fresh account: no name, no email, and git told not to guess them (a
// machine with a full host name would give it an email of its own).
TEST(GitLocalIdentity, MissingIdentityIsToldAndSetForTheRepoOrTheAccount) {
  testing::TempDir home;
  const auto global = (home / "gitconfig").string();
  testing::EnvGuard env;
  // Points git's account-wide settings at a file in the temporary folder and leaves out the
  // system's, so the test neither reads nor writes the settings of the person running it.
  env.set("GIT_CONFIG_GLOBAL", global).set("GIT_CONFIG_NOSYSTEM", "1");
  // These variables take the place of the configured name and email or fill in for them, so one
  // left set could make the identity look usable.
  for (const char* v : {"EMAIL", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
    env.unset(v);
  testing::sh(home.path(), "git config --file gitconfig user.useConfigOnly true");
  GitRepo repo(false);
  // The fixture gives its repository a name and an email of its own; both have to go, or they
  // would count as the identity.
  repo.run("git config --unset user.name && git config --unset user.email && printf 'x\\n' > a.txt && git add a.txt");
  LocalRunner r(repo.path());

  auto before = identity(r);
  ASSERT_TRUE(before.ok()) << before.error().text().shown(words_for_test());
  EXPECT_FALSE(before->usable);
  EXPECT_FALSE(before->name.has_value());
  EXPECT_FALSE(before->email.has_value());
  EXPECT_FALSE(commit(r, "first").ok());

  // Refused before git sees them: blank, two lines, an option, angle brackets.
  for (const auto& [name, email] : std::vector<std::pair<std::string, std::string>>{
           {" ", "a@b.c"}, {"Ann", "a@b.c\nx"}, {"--global", "a@b.c"}, {"Ann", "<a@b.c>"}})
    EXPECT_FALSE(set_identity(r, name, email, false).ok()) << name << " / " << email;
  // None of the refused calls may have stored its valid half, such as the name "Ann" that came
  // with a bad email.
  EXPECT_FALSE(identity(r)->name.has_value());

  // For this repository only: the account's file keeps no name.
  ASSERT_TRUE(set_identity(r, " Ann Lee ", "ann@example.invalid", false).ok());
  auto local = identity(r);
  EXPECT_TRUE(local->usable);
  // The blanks around the name were trimmed before it was stored.
  EXPECT_EQ(local->name, "Ann Lee");
  // `--get` exits nonzero when the key is absent; `|| echo none` turns that into text that can be
  // compared.
  EXPECT_EQ(repo.run("git config --file \"$GIT_CONFIG_GLOBAL\" --get user.name || echo none"), "none\n");
  auto hash = commit(r, "first");
  ASSERT_TRUE(hash.ok()) << hash.error().text().shown(words_for_test());
  EXPECT_EQ(repo.run("git log -1 --format=%an/%ae"), "Ann Lee/ann@example.invalid\n");

  // For the account: written to git's global file, seen from a folder that is no repository.
  testing::TempDir plain;
  LocalRunner elsewhere(plain.path().string());
  // Without a repository there is nowhere to keep a local identity, so this fails, while the same
  // call for the account goes through.
  EXPECT_FALSE(set_identity(elsewhere, "Bo", "bo@example.invalid", false).ok());
  ASSERT_TRUE(set_identity(elsewhere, "Bo", "bo@example.invalid", true).ok());
  auto account = identity(elsewhere);
  EXPECT_TRUE(account->usable);
  EXPECT_EQ(account->email, "bo@example.invalid");
}

TEST(GitLocalRemotes, BareRemotePushPreviewAndSync) {
  testing::TempDir bare;
  testing::sh(bare.path(), "git init -q --bare -b main .");
  GitRepo repo;
  LocalRunner r(repo.path());
  testing::TempDir plain;
  LocalRunner none(plain.path().string());
  EXPECT_TRUE(list_remotes(none)->empty());
  // Both the folder and the name are wrong here; the answer shows that the repository is checked
  // before the arguments.
  EXPECT_EQ(add_remote(none, " ", "x").error().text().shown(words_for_test()), "当前目录不是 Git 仓库");
  EXPECT_EQ(add_remote(r, " ", "x").error().text().shown(words_for_test()), "远程名称和 URL 均不能为空");
  ASSERT_TRUE(add_remote(r, "origin", bare.path().string()).ok());
  // Adding a remote does not contact it, so an address that leads nowhere is fine as long as
  // nothing is fetched from it.
  ASSERT_TRUE(add_remote(r, "upstream", "/nowhere").ok());
  auto remotes = list_remotes(r);
  ASSERT_EQ(remotes->size(), 2u);
  EXPECT_EQ((*remotes)[0].name, "origin");
  EXPECT_EQ((*remotes)[0].url, bare.path().string());
  ASSERT_TRUE(rename_remote(r, "upstream", "other").ok());
  ASSERT_TRUE(set_remote_url(r, "other", "/elsewhere").ok());
  EXPECT_EQ(list_remotes(r)->at(1).url, "/elsewhere");
  ASSERT_TRUE(remove_remote(r, "other").ok());
  // The name is well formed but already gone, so this refusal comes from git.
  EXPECT_EQ(remove_remote(r, "other").error().text().shown(words_for_test()).rfind("git remote remove 失败: ", 0), 0u);

  // Never pushed: up to 200 commits, every file against the empty tree.
  repo.run("printf 'x\\n' > x.txt && git add x.txt && git commit -qm second");
  // With both branches left out, the current branch is used for the local and the remote side.
  auto p = push_preview(r, "origin", std::nullopt, std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().text().shown(words_for_test());
  EXPECT_FALSE(p->remote_ref_exists);
  EXPECT_EQ(p->local_branch, "main");
  EXPECT_EQ(p->remote_branch, "main");
  // The fixture's first commit and "second" are both new to the remote, and so are their files,
  // README.md and x.txt.
  EXPECT_EQ(p->commits.size(), 2u);
  ASSERT_EQ(p->files.size(), 2u);
  EXPECT_EQ(p->files[0].status, "added");

  ASSERT_TRUE(push(r, std::string("origin"), true, std::string("main:main")).ok());
  // The tag is set on "second", before the two further commits. Those edit x.txt and then move it,
  // so commits and net change can be told apart.
  repo.run("git tag v1 && printf 'y\\n' >> x.txt && git commit -qam third && git mv x.txt y.txt && git commit -qm fourth");
  ASSERT_TRUE(fetch(r, std::string("origin")).ok());
  // A local branch of blanks counts as not given and falls back to the current one.
  p = push_preview(r, "origin", std::string("  "), std::nullopt);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->remote_ref_exists);
  ASSERT_EQ(p->commits.size(), 2u);
  EXPECT_EQ(p->commits[0].message, "fourth");
  // The files are the net change from the remote's branch to the local one: an edit in "third" and
  // a move in "fourth" make a single renamed entry.
  ASSERT_EQ(p->files.size(), 1u);
  EXPECT_EQ(p->files[0].path, "y.txt");
  EXPECT_EQ(p->files[0].status, "renamed");
  EXPECT_EQ(push_preview(r, "origin", std::string("nope"), std::nullopt).error().text().shown(words_for_test()), "本地分支不存在: nope");
  ASSERT_TRUE(set_branch_upstream(r, "main", std::string("origin/main")).ok());
  // The flag sends the tags along, as the bare repository's list shows right after; v1 did not
  // exist yet at the first push.
  auto tagged = push(r, std::string("origin"), true, std::nullopt);
  ASSERT_TRUE(tagged.ok()) << tagged.error().text().shown(words_for_test());
  EXPECT_EQ(testing::sh(bare.path(), "git tag"), "v1\n");
  // "--all" is the one text with leading dashes that fetch takes in place of a remote's name.
  EXPECT_TRUE(fetch(r, std::string("--all")).ok());
  EXPECT_TRUE(fetch(r, std::nullopt).ok());
  auto bad_fetch = fetch(r, std::string("missing"));
  EXPECT_EQ(bad_fetch.error().text().shown(words_for_test()).rfind("git fetch missing 失败: ", 0), 0u);

  // A second clone pushes; pull brings it back, also with rebase.
  testing::TempDir clone;
  // The second clone starts from what has been pushed, so its commit sits directly on "fourth" and
  // its own push needs no force.
  testing::sh(clone.path(), "git clone -q '" + bare.path().string() + "' c && cd c && git config user.name U && "
              "git config user.email u@example.invalid && printf z > z.txt && git add z.txt && git commit -qm remote-side && git push -q");
  ASSERT_TRUE(pull(r, std::string("origin"), std::string("main"), true).ok());
  // "remote-side" is on top because the local commits had been pushed before; the rebase finds
  // nothing of its own to put above it.
  EXPECT_EQ(repo.run("git log -1 --format=%s"), "remote-side\n");
  ASSERT_TRUE(set_branch_upstream(r, "main", std::string("origin/main")).ok());
  auto bs = branches(r, true);
  EXPECT_EQ(bs->at(0).upstream, "origin/main");
  EXPECT_TRUE(std::any_of(bs->begin(), bs->end(), [](auto& b) { return b.is_remote && b.name == "remotes/origin/main"; }));
  // A blank branch name means the current branch, and no upstream means that the present one is
  // removed.
  ASSERT_TRUE(set_branch_upstream(r, " ", std::nullopt).ok());
  EXPECT_EQ(branches(r, false)->at(0).upstream, std::nullopt);
  repo.run("git checkout -q --detach");
  // With HEAD detached there is no current branch to fall back on, so a preview without a local
  // branch has to be an error.
  EXPECT_EQ(push_preview(r, "origin", std::nullopt, std::nullopt).error().text().shown(words_for_test()),
            "当前处于游离 HEAD（detached），无法确定推送分支");
}

// Every text from the interface that could be read as an option is refused
// before git runs; none of them may leave the file its option would write.
TEST(GitLocalRefusals, HostileRefsNeverReachGit) {
  GitRepo repo;
  LocalRunner r(repo.path());
  // This file is the evidence: it would appear if git took the text as an option, through --output
  // or through the command given to --upload-pack.
  const std::string out = repo.path() + "/pwned";
  const std::string hostile = "--output=" + out;
  const std::string pack = "--upload-pack=touch " + out;
  // The calls are kept as functions and run one by one in the loop. Each expects the full message
  // with the refused text in it; a refusal by git itself would read "失败" and fail the comparison.
  // The refspec ":main" is among them because an empty source asks git to delete the branch on the
  // remote.
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {"checkout", [&] { return checkout_branch(r, hostile, false).error().text().shown(words_for_test()); }, "非法的分支名: " + hostile},
      {"create", [&] { return create_branch(r, "-f", std::nullopt, false).error().text().shown(words_for_test()); }, "非法的分支名: -f"},
      {"start point", [&] { return create_branch(r, "ok", hostile, true).error().text().shown(words_for_test()); }, "非法的起点: " + hostile},
      {"delete", [&] { return delete_branch(r, "--all", true).error().text().shown(words_for_test()); }, "非法的分支名: --all"},
      {"rename old", [&] { return rename_branch(r, std::string("-x"), "y").error().text().shown(words_for_test()); }, "非法的分支名: -x"},
      {"rename new", [&] { return rename_branch(r, std::nullopt, hostile).error().text().shown(words_for_test()); }, "非法的分支名: " + hostile},
      {"upstream", [&] { return set_branch_upstream(r, "main", std::string("a b")).error().text().shown(words_for_test()); }, "非法的上游分支: a b"},
      {"upstream branch", [&] { return set_branch_upstream(r, "-d", std::nullopt).error().text().shown(words_for_test()); }, "非法的分支名: -d"},
      {"fetch", [&] { return fetch(r, pack).error().text().shown(words_for_test()); }, "非法的远程名称: " + pack},
      {"pull remote", [&] { return pull(r, pack, std::nullopt, false).error().text().shown(words_for_test()); }, "非法的远程名称: " + pack},
      {"pull branch", [&] { return pull(r, std::string("origin"), hostile, false).error().text().shown(words_for_test()); }, "非法的分支名: " + hostile},
      {"push remote", [&] { return push(r, pack, false, std::nullopt).error().text().shown(words_for_test()); }, "非法的远程名称: " + pack},
      {"push refspec", [&] { return push(r, std::string("origin"), false, std::string(":main")).error().text().shown(words_for_test()); }, "非法的 refspec: :main"},
      {"push refspec dst", [&] { return push(r, std::string("origin"), false, "main:" + hostile).error().text().shown(words_for_test()); }, "非法的 refspec: main:" + hostile},
      {"preview local", [&] { return push_preview(r, "origin", std::string("-x"), std::nullopt).error().text().shown(words_for_test()); }, "非法的本地分支名: -x"},
      {"preview remote branch", [&] { return push_preview(r, "origin", std::nullopt, hostile).error().text().shown(words_for_test()); }, "非法的远端分支名: " + hostile},
      {"preview remote", [&] { return push_preview(r, "-o", std::nullopt, std::nullopt).error().text().shown(words_for_test()); }, "非法的远程名称: -o"},
      {"add remote", [&] { return add_remote(r, "-x", "/y").error().text().shown(words_for_test()); }, "非法的远程名称: -x"},
      {"add remote url", [&] { return add_remote(r, "o", pack).error().text().shown(words_for_test()); }, "非法的远程 URL: " + pack},
      {"set url", [&] { return set_remote_url(r, "origin", "-u").error().text().shown(words_for_test()); }, "非法的远程 URL: -u"},
      {"rename remote", [&] { return rename_remote(r, "a", "--b").error().text().shown(words_for_test()); }, "非法的远程名称: --b"},
      {"remove remote", [&] { return remove_remote(r, "-v").error().text().shown(words_for_test()); }, "非法的远程名称: -v"},
      {"show", [&] { return file_at_rev(r, hostile, "README.md").error().text().shown(words_for_test()); }, "非法的 commit 引用"},
      {"commit files", [&] { return commit_files(r, hostile).error().text().shown(words_for_test()); }, "非法的 commit 引用"},
      {"commit file diff", [&] { return commit_file_diff(r, "-x", "README.md").error().text().shown(words_for_test()); }, "非法的 commit 引用"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // Checked once after the loop, so it covers every call above.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(GitLocalRunner, TimeLimitKillsGit) {
  GitRepo repo;
  // The hook sleeps 60 seconds, far beyond the limit, so the commit can end in time only if it is
  // stopped.
  repo.run("printf '#!/bin/sh\\nsleep 60\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
           "printf 'x' > f && git add f");
  LocalRunner r(repo.path());
  // The PATH git runs with is worked out once per process, from the login
  // shell, before the first git starts: that is not part of git's limit.
  (void)providers::build_enhanced_path();
  // The clock starts after the PATH has been worked out, so a slow login shell is not counted
  // against the limit.
  auto started = std::chrono::steady_clock::now();
  auto c = commit(r, "slow hook");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text().shown(words_for_test()), "git 命令超时 (10s)");
  // The limit is the behaviour under test: git and its hook end at it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGitLimit + std::chrono::seconds(1));
  // git was stopped while the hook was still running, before it could record the commit.
  EXPECT_TRUE(repo.run("git log --format=%s").find("slow hook") == std::string::npos);
}

// A hook that leaves a job running with git's output pipes: git has committed
// and ended, and the commit answers as done, not as a time-out.
TEST(GitLocalRunner, AHooksBackgroundJobDoesNotHoldGit) {
  GitRepo repo;
  // The job inherits the hook's output, so those pipes stay open after git has ended, and a runner
  // that waits for their end would wait on. The hook writes down the job's process id for the test
  // to clean up.
  repo.run("printf '#!/bin/sh\\ntail -f /dev/null &\\necho $! > .git/left-pid\\n' > .git/hooks/pre-commit && "
           "chmod +x .git/hooks/pre-commit && printf 'x' > f && git add f");
  LocalRunner r(repo.path());
  auto c = commit(r, "quick hook");
  std::ifstream pid_file(repo.dir.path() / ".git/left-pid");
  // Stays 0 or becomes 0 if the file is missing or unreadable. The test for more than 1 matters,
  // because kill with 0 would signal the test's own process group.
  pid_t left = 0;
  pid_file >> left;
  // Comes before the assertion, which would leave the test at once on a failure and let the job
  // run on for good.
  if (left > 1) ::kill(left, SIGKILL);
  ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
  EXPECT_FALSE(c->empty());
  EXPECT_EQ(repo.run("git log -1 --format=%s"), "quick hook\n");
}

TEST(GitLocalRunner, LargeOutputOnBothStreams) {
  GitRepo repo;
  // A hook writing megabytes to both streams while git waits for it.
  repo.run("printf '#!/bin/sh\\nhead -c 4000000 /dev/zero | tr \"\\\\0\" o\\nhead -c 4000000 /dev/zero | tr \"\\\\0\" e >&2\\nexit 1\\n' "
           "> .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && printf 'x' > f && git add f");
  LocalRunner r(repo.path());
  // A runner that reads one stream only would hang; the limit is a hang's
  // ceiling, not git's local one: 8 MB through a hook passed 10 s at load 60.
  auto run = r.run({"commit", "-m", "x"}, std::chrono::seconds(300), std::nullopt);
  // The run itself is a success, since git started and ended; that the hook's exit code 1 made the
  // commit fail is told by the inner ok(), checked next.
  ASSERT_TRUE(run.ok()) << run.error().text().shown(words_for_test());
  EXPECT_FALSE(run->ok());
  // Two streams of 4000000 bytes make 8000000. The sum is checked and not each stream, so it does
  // not matter on which one git passes the hook's output on.
  EXPECT_GE(run->out.size() + run->err.size(), 8000000u);
}

}  // namespace
}  // namespace brinvel::git
