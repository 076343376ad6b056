// git's own messages inside a failure, in the interface's language whatever
// locale the program runs under: failures provoked with the real git, read
// with the system's catalogue of git's Chinese (Debian's git ships it), and
// the catalogue reader on its own (several lines, hints, values, progress,
// a missing or broken file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <poll.h>
#include <unistd.h>

#include "base/piped_child.h"
#include "base/process.h"
#include "base/text.h"
#include "git/commands.h"
#include "git/messages.h"
#include "git/remote.h"
#include "git/support.h"
#include "ssh/pool.h"

namespace brinvel::git {
namespace {

using testing::GitRepo;

constexpr const char* kSystemCatalogue = "/usr/share/locale/zh_CN/LC_MESSAGES/git.mo";

// Whether a text holds a CJK ideograph or a full-width sign (UTF-8 lead bytes E3 to EF).
bool has_han(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xE3 && b <= 0xEF;
  });
}

// The system locale set against the interface's language: a program whose
// LANG, LC_ALL and LANGUAGE ask for Chinese (git under LC_ALL=C.UTF-8 and
// LANGUAGE=zh_CN speaks Chinese when nothing stops it), or English.
const process::EnvOverlay kChineseSystem{
    {"LANG", std::string("zh_CN.UTF-8")}, {"LC_ALL", std::string("C.UTF-8")}, {"LANGUAGE", std::string("zh_CN:zh")}};
const process::EnvOverlay kEnglishSystem{
    {"LANG", std::string("en_US.UTF-8")}, {"LC_ALL", std::string("C")}, {"LANGUAGE", std::string("en")}};

struct InheritedLocale {
  explicit InheritedLocale(const process::EnvOverlay& o) { process::set_inherited_overlay(o); }
  ~InheritedLocale() { process::set_inherited_overlay({}); }
};

// A repository with a bare remote that has moved on: "f" changed on both
// sides, so a push is refused and a pull conflicts. Its owner asks git for
// colour always, as many people's configuration does.
struct Diverged {
  testing::TempDir bare;
  testing::TempDir other;
  GitRepo repo;
  Diverged() {
    testing::sh(bare.path(), "git init -q --bare -b main .");
    repo.run("printf '1\\n' > f && git add f && git commit -qm one && git remote add origin '" + bare.path().string() +
             "' && git push -q origin main");
    testing::sh(other.path(),
                "git clone -q '" + bare.path().string() + "' c && cd c && git config user.name O && "
                "git config user.email o@example.invalid && printf '2\\n' > f && git commit -qam two && git push -q");
    repo.run("printf '3\\n' > f && git commit -qam three && git config pull.rebase false && "
             "git config color.ui always && git config color.advice always && git config color.status always");
  }
};

struct FailureCase {
  const char* name;
  // The row's own lead before git's words.
  const char* lead;
  std::function<Status<>(Runner&, Diverged&)> provoke;
  // Words of git's English, and of git's own Chinese for the same message.
  std::vector<const char*> english;
  std::vector<const char*> chinese;
};

// A read's failure as a plain status.
template <typename T>
Status<> failed(Result<T> r) {
  if (r.ok()) return ok_unit();
  return err(std::move(r).error());
}

const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"a remote that is no repository", "git fetch nowhere 失败: ",
       [](Runner& r, Diverged& d) {
         testing::TempDir empty;
         d.repo.run("git remote add nowhere '" + empty.path().string() + "'");
         return fetch(r, std::string("nowhere"));
       },
       {"does not appear to be a git repository", "fatal: Could not read from remote repository.",
        "Please make sure you have the correct access rights"},
       {"看起来不是一个 git 仓库", "致命错误：无法读取远程仓库。", "请确认您有正确的访问权限并且仓库存在。"}},
      {"an unknown revision", "git log nope 失败: ",
       [](Runner& r, Diverged&) { return failed(log(r, 5, std::string("nope"))); },
       {"fatal: bad revision 'nope'"},
       {"致命错误：坏的版本 'nope'"}},
      {"a pathspec that matches nothing", "git add 失败: ",
       [](Runner& r, Diverged&) { return stage(r, {"no such file.txt"}); },
       {"fatal: pathspec 'no such file.txt' did not match any files"},
       {"致命错误：路径规格 'no such file.txt' 未匹配任何文件"}},
      {"a commit with nothing to commit", "git commit 失败: ",
       [](Runner& r, Diverged&) { return failed(commit(r, "nothing")); },
       {"On branch main", "nothing to commit, working tree clean"},
       {"位于分支 main", "无文件要提交，干净的工作区"}},
      {"a push refused", "git push origin main:main 失败: ",
       [](Runner& r, Diverged&) { return push(r, std::string("origin"), false, std::string("main:main")); },
       {"error: failed to push some refs to", "hint: Updates were rejected because the remote contains work that you do"},
       {"错误：无法推送一些引用到", "提示：更新被拒绝，因为远程仓库包含您本地尚不存在的提交。"}},
      {"a merge conflict", "git pull 失败: ",
       [](Runner& r, Diverged&) { return pull(r, std::string("origin"), std::string("main"), false); },
       {"CONFLICT (content): Merge conflict in f", "Automatic merge failed; fix conflicts and then commit the result."},
       {"：合并冲突于 f", "自动合并失败，修正冲突然后提交修正的结果。"}},
      // A list of names inside a message, one tab-led line each.
      {"a checkout over local changes", "git checkout side 失败: ",
       [](Runner& r, Diverged& d) {
         d.repo.run("git branch side HEAD~1 && printf 'dirty\\n' > f");
         return checkout_branch(r, "side", false);
       },
       {"Your local changes to the following files would be overwritten by checkout:\n\tf\nPlease commit"},
       {"您对下列文件的本地修改将被检出操作覆盖：\n\tf\n请在切换分支前提交或贮藏您的修改。"}},
      // Advice git appends as a message of its own after the last value.
      {"a push without an upstream", "git push 失败: ",
       [](Runner& r, Diverged&) { return push(r, std::nullopt, false, std::nullopt); },
       {"has no upstream branch", "To have this happen automatically"},
       {"当前分支 main 没有对应的上游分支。", "为了让没有追踪上游的分支自动配置"}},
      // A lock file another git left: the system's words inside git's message, with their number.
      {"a lock file left", "git add 失败: ",
       [](Runner& r, Diverged& d) {
         d.repo.run("touch .git/index.lock");
         return stage(r, {"f"});
       },
       {"fatal: Unable to create '", "/.git/index.lock': File exists (os error 17).\n\nAnother git process"},
       {"致命错误：无法创建 '", "/.git/index.lock'：File exists (os error 17)。\n\n似乎另外一个 git 进程"}},
      // A hint line that begins a message of its own after the advice.
      {"an upstream that does not exist", "git branch 设置上游失败: ",
       [](Runner& r, Diverged&) { return set_branch_upstream(r, "main", std::string("origin/nope")); },
       {"hint: Disable this message with"},
       {"提示：使用 \"git config advice.setUpstreamFailure false\" 来关闭此消息"}},
  };
  return cases;
}

// Each failure read as an English view and as a Chinese view, the program's
// locale asking for the other language: git's words are in the view's
// language, git's own Chinese sentence in the Chinese one.
TEST(GitMessages, FailuresSpeakTheInterfacesLanguageWhateverTheSystemsLocale) {
  ASSERT_NE(MessageCatalogue::chinese(), nullptr) << "git's Chinese catalogue is missing: " << kSystemCatalogue;
  for (const auto& c : failure_cases()) {
    for (const auto language : {db::Language::English, db::Language::Chinese}) {
      const bool english = language == db::Language::English;
      SCOPED_TRACE(std::string(c.name) + (english ? ", English view" : ", Chinese view"));
      InheritedLocale system(english ? kChineseSystem : kEnglishSystem);
      Diverged d;
      LocalRunner r(d.repo.path());
      r.speak(language);
      auto s = c.provoke(r, d);
      ASSERT_FALSE(s.ok());
      const std::string said = s.error().text().shown(words_for_test());
      ASSERT_EQ(said.rfind(c.lead, 0), 0u) << said;
      const std::string git_words = said.substr(std::string(c.lead).size());
      EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
      EXPECT_EQ(has_han(git_words), !english) << said;
      for (const char* w : english ? c.english : c.chinese) EXPECT_NE(git_words.find(w), std::string::npos) << w << "\n" << said;
    }
  }
}

// Servers on loopback for git's transports to fail against
// (tests/fixtures/git/http_standin.py): plain HTTP answering 403, HTTPS with a
// self-signed certificate, a port that accepts and never answers; and a port
// nobody listens on.
class Servers {
 public:
  Servers() {
    process::Command make_cert("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                           (certs_.path() / "key.pem").string(), "-out",
                                           (certs_.path() / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1"});
    auto made = process::run_child_with_timeout(make_cert, 60);
    if (!made.ok() || !made->status.success()) {
      ADD_FAILURE() << "openssl is needed to make the HTTPS server's certificate";
      return;
    }
    process::Command cmd("/usr/bin/python3", {std::string(BRINVEL_SOURCE_DIR) + "/tests/fixtures/git/http_standin.py",
                                              (certs_.path() / "cert.pem").string(), (certs_.path() / "key.pem").string()});
    auto child = process::spawn_piped(cmd);
    if (!child.ok()) {
      ADD_FAILURE() << "python3 did not start: " << child.error().text().shown(words_for_test());
      return;
    }
    child_ = std::move(child).value();
    stdin_ = child_->take_stdin();
    const int out = child_->take_stdout();
    std::string line;
    for (char c = 0;;) {
      pollfd p{out, POLLIN, 0};
      // A hang's bound: the servers print their ports as soon as they listen.
      if (::poll(&p, 1, 60000) <= 0 || ::read(out, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    ::close(out);
    const auto ports = text::split(line, ' ');
    if (ports.size() != 3) {
      ADD_FAILURE() << "the stand-in servers printed no ports: " << line;
      return;
    }
    http_ = std::string(ports[0]);
    https_ = std::string(ports[1]);
    silent_ = std::string(ports[2]);
    // Bound by the system, then let go: nobody listens there.
    testing::TempDir unused;
    closed_ = text::trim(testing::sh(unused.path(), "python3 -c 'import socket; s = socket.socket(); "
                                                    "s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'"));
  }
  ~Servers() {
    if (stdin_ >= 0) ::close(stdin_);
    if (child_) (void)child_->kill();
  }
  std::string http_, https_, silent_, closed_;

 private:
  testing::TempDir certs_;
  std::unique_ptr<process::PipedChild> child_;
  int stdin_ = -1;
};

struct RemoteCase {
  const char* name;
  // The remote's address, from the servers' ports.
  std::function<std::string(const Servers&)> url;
  // What the repository's configuration adds ("git config ...").
  const char* setup;
  // git's words in the English view and the Chinese view, whole, with
  // "{url}" for the remote's address and "{port}" for the closed port. The
  // English view carries the program's own sentence for curl's failure (the
  // interface words it from its catalogue, as it words the program's own
  // failed requests), and the system's description with its number.
  const char* english;
  const char* chinese;
};

std::string filled(std::string said, const std::string& url, const std::string& port) {
  for (const auto& [slot, value] : {std::pair<std::string, std::string>{"{url}", url}, {"{port}", port}})
    for (auto at = said.find(slot); at != std::string::npos; at = said.find(slot, at + value.size()))
      said.replace(at, slot.size(), value);
  return said;
}

// A fetch from a remote that cannot answer, with the real git against real
// servers on loopback, read as an English and a Chinese view with the
// system's locale asking for the other language: curl's sentences become
// the program's own (the same words a failed request of its own shows),
// git's lines its catalogue lacks are worded, and a path with a line break
// inside git's quotes is matched whole.
TEST(GitMessages, RemotesThatCannotAnswerAreWordedInTheInterfacesLanguage) {
  ASSERT_NE(MessageCatalogue::chinese(), nullptr) << "git's Chinese catalogue is missing: " << kSystemCatalogue;
  Servers servers;
  ASSERT_FALSE(servers.closed_.empty());
  testing::TempDir places;
  const std::string empty = (places.path() / "empty").string();
  const std::string broken = (places.path() / "line\nbreak").string();
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(broken);
  const char* kCannotRead = "\nfatal: Could not read from remote repository.\n\n"
                            "Please make sure you have the correct access rights\nand the repository exists.";
  const char* kCannotReadZh = "\n致命错误：无法读取远程仓库。\n\n请确认您有正确的访问权限并且仓库存在。";
  const std::vector<RemoteCase> cases = {
      {"a port nobody listens on", [](const Servers& s) { return "http://127.0.0.1:" + s.closed_ + "/r.git"; }, "",
       "fatal: unable to access '{url}/': 无法连接到 127.0.0.1 的端口 {port}（连接被拒绝或不可达）",
       "致命错误：无法访问 '{url}/'：无法连接到 127.0.0.1 的端口 {port}（连接被拒绝或不可达）"},
      // A proxy between: the host and port curl could not reach are the proxy's, not the remote's.
      {"a proxy on a port nobody listens on", [](const Servers&) { return std::string("http://git.nowhere.invalid/r.git"); },
       "git config http.proxy http://127.0.0.1:1",
       "fatal: unable to access '{url}/': 无法连接到 127.0.0.1 的端口 1（连接被拒绝或不可达）",
       "致命错误：无法访问 '{url}/'：无法连接到 127.0.0.1 的端口 1（连接被拒绝或不可达）"},
      {"a proxy whose name does not resolve", [](const Servers&) { return std::string("http://git.nowhere.invalid/r.git"); },
       "git config http.proxy http://proxy.nowhere.invalid:3128",
       "fatal: unable to access '{url}/': 无法解析代理服务器的主机名: proxy.nowhere.invalid",
       "致命错误：无法访问 '{url}/'：无法解析代理服务器的主机名: proxy.nowhere.invalid"},
      {"a host name that does not resolve", [](const Servers&) { return std::string("https://git.nowhere.invalid/r.git"); }, "",
       "fatal: unable to access '{url}/': 无法解析主机名: git.nowhere.invalid",
       "致命错误：无法访问 '{url}/'：无法解析主机名: git.nowhere.invalid"},
      {"a self-signed certificate", [](const Servers& s) { return "https://127.0.0.1:" + s.https_ + "/r.git"; }, "",
       "fatal: unable to access '{url}/': 服务器 127.0.0.1 的证书未通过验证",
       "致命错误：无法访问 '{url}/'：服务器 127.0.0.1 的证书未通过验证"},
      {"a server that refuses (403)", [](const Servers& s) { return "http://127.0.0.1:" + s.http_ + "/forbidden/r.git"; }, "",
       "fatal: unable to access '{url}/': 服务器 127.0.0.1 拒绝了访问（HTTP 403）",
       "致命错误：无法访问 '{url}/'：服务器 127.0.0.1 拒绝了访问（HTTP 403）"},
      {"a server that never answers", [](const Servers& s) { return "http://127.0.0.1:" + s.silent_ + "/r.git"; },
       "git config http.lowSpeedLimit 1 && git config http.lowSpeedTime 1",
       "fatal: unable to access '{url}/': 连接 127.0.0.1 超时", "致命错误：无法访问 '{url}/'：连接 127.0.0.1 超时"},
      {"a path that is no repository", [empty](const Servers&) { return empty; }, "",
       "fatal: '{url}' does not appear to be a git repository", "致命错误：'{url}' 看起来不是一个 git 仓库"},
      {"a path with a line break", [broken](const Servers&) { return broken; }, "",
       "fatal: '{url}' does not appear to be a git repository", "致命错误：'{url}' 看起来不是一个 git 仓库"},
      {"an ssh port nobody listens on", [](const Servers& s) { return "ssh://127.0.0.1:" + s.closed_ + "/r.git"; }, "",
       "SSH 无法连接到 127.0.0.1 的端口 {port}: 连接被拒绝：对方没有在这个端口上接受连接",
       "SSH 无法连接到 127.0.0.1 的端口 {port}: 连接被拒绝：对方没有在这个端口上接受连接"},
      {"an ssh host that does not resolve", [](const Servers&) { return std::string("ssh://git.nowhere.invalid/r.git"); }, "",
       "SSH 无法解析主机名 git.nowhere.invalid: Name or service not known (resolver error -2)",
       "SSH 无法解析主机名 git.nowhere.invalid: Name or service not known (resolver error -2)"},
  };
  for (const auto& c : cases) {
    const std::string url = c.url(servers);
    const bool local = url.front() == '/' || url.rfind("ssh:", 0) == 0;
    for (const auto language : {db::Language::English, db::Language::Chinese}) {
      const bool english = language == db::Language::English;
      SCOPED_TRACE(std::string(c.name) + (english ? ", English view" : ", Chinese view"));
      InheritedLocale system(english ? kChineseSystem : kEnglishSystem);
      GitRepo repo;
      if (*c.setup) repo.run(c.setup);
      LocalRunner r(repo.path());
      r.speak(language);
      // The remote's address reaches git as an argument, never through the shell.
      ASSERT_TRUE(add_remote(r, "far", url).ok());
      auto s = fetch(r, std::string("far"));
      ASSERT_FALSE(s.ok());
      const std::string said = s.error().text().shown(words_for_test());
      const std::string lead = "git fetch far 失败: ";
      ASSERT_EQ(said.rfind(lead, 0), 0u) << said;
      std::string want = filled(english ? c.english : c.chinese, url, servers.closed_);
      if (local) want += english ? kCannotRead : kCannotReadZh;
      EXPECT_EQ(said.substr(lead.size()), want);
    }
  }
}

// What the program reads of git's output holds on a system that asks git for
// Chinese: a branch's distance from its upstream (for-each-ref's
// "upstream:track" words) and a file missing from a revision (told only by
// git's standard error, which git words in the locale's language).
TEST(GitMessages, ReadsOfGitsOutputHoldUnderAChineseLocale) {
  InheritedLocale system(kChineseSystem);
  Diverged d;
  d.repo.run("git branch -q -u origin/main && git fetch -q origin");
  LocalRunner r(d.repo.path());
  r.speak(db::Language::Chinese);
  auto listed = branches(r, false);
  ASSERT_TRUE(listed.ok()) << listed.error().text().shown(words_for_test());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].upstream, "origin/main");
  EXPECT_EQ((*listed)[0].ahead, 1u);
  EXPECT_EQ((*listed)[0].behind, 1u);
  auto absent = file_at_rev(r, "HEAD", "never-there.txt");
  ASSERT_TRUE(absent.ok()) << absent.error().text().shown(words_for_test());
  EXPECT_EQ(*absent, "");
}

// A call that does not know the person's language shows git's English, even
// on a system that asks git for Chinese.
TEST(GitMessages, WithoutALanguageGitsEnglishIsShown) {
  InheritedLocale system(kChineseSystem);
  GitRepo repo;
  LocalRunner r(repo.path());
  auto s = stage(r, {"missing.txt"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().shown(words_for_test()), "git add 失败: fatal: pathspec 'missing.txt' did not match any files");
}

// The host runs git under the same fixed words, quoted as before.
TEST(GitMessages, TheHostsGitSpeaksEnglishInAnyShell) {
  auto pool = ssh::SshConnectionPool::create(false);
  RemoteRunner r(*pool, "h", "/srv/p");
  EXPECT_EQ(r.command_line({"status", "it's"}),
            "cd -- '/srv/p' && env LC_ALL=C.UTF-8 LANGUAGE= git -c core.quotepath=false -c color.ui=never "
            "-c color.advice=never -c color.status=never -c color.push=never -c color.transport=never "
            "-c color.remote=never -c color.branch=never -c color.diff=never 'status' 'it'\\''s'");
}

TEST(GitMessageCatalogue, TranslatesGitsOutputLineByLine) {
  auto catalogue = MessageCatalogue::read(kSystemCatalogue);
  ASSERT_TRUE(catalogue) << kSystemCatalogue;
  EXPECT_GT(catalogue->size(), 1000u);
  struct Row {
    const char* english;
    const char* chinese;
  };
  const Row rows[] = {
      // A value with words of a later piece in it, and one beyond ASCII.
      {"fatal: pathspec 'a' did not match any files' did not match any files",
       "致命错误：路径规格 'a' did not match any files' 未匹配任何文件"},
      {"fatal: pathspec '目录/文件' did not match any files", "致命错误：路径规格 '目录/文件' 未匹配任何文件"},
      // A message over three lines with one lead.
      {"fatal: ambiguous argument 'x': unknown revision or path not in the working tree.\n"
       "Use '--' to separate paths from revisions, like this:\n"
       "'git <command> [<revision>...] -- [<file>...]'",
       "致命错误：有歧义的参数 'x'：未知的版本或路径不存在于工作区中。\n使用 '--' 来分隔版本和路径，例如：\n"
       "'git <命令> [<版本>...] -- [<文件>...]'"},
      // Lines the catalogue does not know stay as git wrote them, around one it knows.
      {"To /srv/bare.git\n ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs to '/srv/bare.git'",
       "To /srv/bare.git\n ! [rejected]        main -> main (fetch first)\n错误：无法推送一些引用到 '/srv/bare.git'"},
      // Progress overwritten by a failure on the same line.
      {"Rebasing (1/1)\rerror: could not apply 1234567... three", "正在变基（1/1）\r错误：不能应用 1234567... three"},
      // Values holding what a printf format or a pattern would read.
      {"fatal: pathspec 'a\\b(%s$1\\1%%' did not match any files",
       "致命错误：路径规格 'a\\b(%s$1\\1%%' 未匹配任何文件"},
      // A list of names; a line led by a tab after a message that takes none stays.
      {"error: The following untracked working tree files would be overwritten by checkout:\n\ta b\n\t目录/c\n"
       "Please move or remove them before you switch branches.\nAborting",
       "错误：工作区中下列未跟踪的文件将会因为检出操作而被覆盖：\n\ta b\n\t目录/c\n请在切换分支前移动或删除。\n正在终止"},
      {"Aborting\n\tx", "正在终止\n\tx"},
      // A message that begins with the end of the line before it.
      {"hint: Disable this message with \"git config advice.x false\"",
       "提示：使用 \"git config advice.x false\" 来关闭此消息"},
      // A head git follows with a value of its own.
      {"On branch topic", "位于分支 topic"},
      // A quoted value holding line breaks, one that never closes, and an
      // apostrophe that opens nothing.
      {"fatal: pathspec 'a\nb\nc' did not match any files\nfatal: bad revision 'x'",
       "致命错误：路径规格 'a\nb\nc' 未匹配任何文件\n致命错误：坏的版本 'x'"},
      {"fatal: pathspec 'a\nfatal: bad revision 'x'", "fatal: pathspec 'a\n致命错误：坏的版本 'x'"},
      {"fatal: couldn't find remote ref x\nfatal: bad revision 'x'", "致命错误：无法找到远程引用 x\n致命错误：坏的版本 'x'"},

      {"", ""},
      {"nothing here is git's", "nothing here is git's"},
  };
  for (const auto& row : rows) EXPECT_EQ(catalogue->translate(row.english), row.chinese) << row.english;
  // Lines the file lacks, which the system's catalogue as the program reads it words.
  const Row lacking[] = {
      {"fatal: '/srv/r' does not appear to be a git repository", "致命错误：'/srv/r' 看起来不是一个 git 仓库"},
      {"Host key verification failed.\r", "主机密钥验证失败。\r"},
      // push's and fetch's lines about each ref and the head before them: the refs, hashes and
      // a reason no table knows kept; a head before no ref line, and a line only like one, left.
      {"To ../o.git\n ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs to '../o.git'",
       "到 ../o.git\n ! [已拒绝]        main -> main（需要先获取）\n错误：无法推送一些引用到 '../o.git'"},
      {"To /srv/a b\n ! [remote rejected] main -> main (shallow update not allowed)\n"
       " ! [remote rejected] x -> x (a hook's own words)\n + 1a2b3c...4d5e6f main -> main (forced update)",
       "到 /srv/a b\n ! [远程拒绝] main -> main（不允许浅更新）\n ! [远程拒绝] x -> x (a hook's own words)\n"
       " + 1a2b3c...4d5e6f main -> main（强制更新）"},
      {"From ../o\n * branch            main       -> FETCH_HEAD\n * [new branch]      main       -> o/main\n"
       "fatal: refusing to merge unrelated histories",
       "来自 ../o\n * 分支            main       -> FETCH_HEAD\n * [新分支]      main       -> o/main\n致命错误：拒绝合并无关的历史"},
      {"To the moon\nFrom here\n ! nothing of push's", "To the moon\nFrom here\n ! nothing of push's"},
      // OpenSSH's refusal names the account and the host first.
      {"git@127.0.0.1: Permission denied (publickey,password).\r", "git@127.0.0.1：权限被拒绝（publickey,password）。\r"},
      {"fatal: could not read Username for 'https://h': No such device or address",
       "致命错误：无法读取 'https://h' 的用户名（git 无法在这里询问）：No such device or address (os error 6)"},
      // Words of ours on two lines go each to its own line, wherever the translation puts them.
      {"fatal: unable to access 'https://h/r/': Could not resolve host: h\nssh: connect to host h port 22: Connection refused",
       "致命错误：无法访问 'https://h/r/'：无法解析主机名: h\nSSH 无法连接到 h 的端口 22: 连接被拒绝：对方没有在这个端口上接受连接"},
      // Output that holds the control character the words are marked with while the catalogue
      // reads: git's own bytes stay as they came and the words of ours are where they belong,
      // the rest in git's English.
      {"fatal: bad revision 'a\x1e" "0\x1e'\nfatal: unable to access 'https://h/r/': Could not resolve host: h",
       "fatal: bad revision 'a\x1e" "0\x1e'\nfatal: unable to access 'https://h/r/': 无法解析主机名: h"},
  };
  EXPECT_EQ(catalogue->translate(lacking[0].english), lacking[0].english);
  for (const auto& row : lacking)
    EXPECT_EQ(in_language(row.english, db::Language::Chinese).shown(words_for_test()), row.chinese) << row.english;

  // A list longer than any message's own lines.
  std::string names;
  for (int i = 0; i < 60; ++i) names += "\tfile" + std::to_string(i) + "\n";
  EXPECT_EQ(catalogue->translate("error: Your local changes to the following files would be overwritten by checkout:\n" +
                                 names + "Please commit your changes or stash them before you switch branches."),
            "错误：您对下列文件的本地修改将被检出操作覆盖：\n" + names + "请在切换分支前提交或贮藏您的修改。");

  // A hint over several lines, each led by "hint: ", comes back reflowed
  // as git's Chinese is, each line led by the hint's own word.
  const std::string hint =
      "hint: Updates were rejected because the remote contains work that you do\n"
      "hint: not have locally. This is usually caused by another repository pushing\n"
      "hint: to the same ref. You may want to first integrate the remote changes\n"
      "hint: (e.g., 'git pull ...') before pushing again.\n"
      "hint: See the 'Note about fast-forwards' in 'git push --help' for details.";
  const auto said = catalogue->translate(hint);
  EXPECT_EQ(said.rfind("提示：更新被拒绝", 0), 0u) << said;
  for (auto line : text::split(said, '\n')) EXPECT_EQ(line.rfind("提示：", 0), 0u) << said;
  EXPECT_EQ(said.find("hint"), std::string::npos) << said;
}

// The words git passes on from libcurl, the system and the resolver, in the
// program's own whatever the view; the lines around them and words of no
// library's stay as git wrote them.
TEST(GitMessageCatalogue, LibraryWordsGitPassesOnAreThePrograms) {
  const struct {
    const char* git;
    const char* own;
  } rows[] = {
      {"fatal: unable to access 'https://h.invalid/r.git/': Could not resolve host: h.invalid",
       "fatal: unable to access 'https://h.invalid/r.git/': 无法解析主机名: h.invalid"},
      {"error: unable to access 'http://127.0.0.1:9/r/': SSL certificate problem: self-signed certificate\nnext",
       "error: unable to access 'http://127.0.0.1:9/r/': 服务器 127.0.0.1 的证书未通过验证\nnext"},
      {"fatal: unable to access 'https://h/r/': something curl never says",
       "fatal: unable to access 'https://h/r/': something curl never says"},
      {"ssh: connect to host h port 22: Connection timed out", "SSH 无法连接到 h 的端口 22: 连接超时：对方没有应答"},
      {"ssh: Could not resolve hostname h: Temporary failure in name resolution",
       "SSH 无法解析主机名 h: Temporary failure in name resolution (resolver error -3)"},
      {"fatal: could not read Username for 'https://h': No such device or address",
       "fatal: could not read Username for 'https://h': No such device or address (os error 6)"},
      {"ssh: connect to host h port 22: Bad file descriptor", "SSH 无法连接到 h 的端口 22: Bad file descriptor (os error 9)"},
      {"ssh: connect to host h port 22: no words of the system's", "SSH 无法连接到 h 的端口 22: no words of the system's"},
      {"fatal: Could not read from remote repository.", "fatal: Could not read from remote repository."},
      // ssh's lines end with a carriage return.
      {"ssh: Could not resolve hostname h: Name or service not known\r",
       "SSH 无法解析主机名 h: Name or service not known (resolver error -2)"},
      // Any line of git's that ends with the system's words, a full stop after them kept; a
      // file git could not reach is no transfer.
      {"fatal: Unable to create '/r/.git/index.lock': File exists.", "fatal: Unable to create '/r/.git/index.lock': File exists (os error 17)."},
      {"fatal: unable to access '/r/.git/config': Permission denied",
       "fatal: unable to access '/r/.git/config': Permission denied (os error 13)"},
      {"error: could not lock config file x: File exists", "error: could not lock config file x: File exists (os error 17)"},
      {"fatal: no words of the system's: Permission denied, twice", "fatal: no words of the system's: Permission denied, twice"},
      {"fatal: a stop alone: .", "fatal: a stop alone: ."},
  };
  for (const auto& row : rows) EXPECT_EQ(in_own_words(row.git).shown(words_for_test()), row.own) << row.git;
}

TEST(GitMessageCatalogue, AMissingOrBrokenCatalogueLeavesGitsEnglish) {
  testing::TempDir dir;
  EXPECT_FALSE(MessageCatalogue::read(dir.path() / "absent.mo"));
  // The system's catalogue cut short, and a file that is no catalogue.
  std::ifstream whole(kSystemCatalogue, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 4096u);
  for (const auto& [name, content] : {std::pair<const char*, std::string>{"cut.mo", bytes.substr(0, 4096)},
                                      {"short.mo", bytes.substr(0, 10)},
                                      {"text.mo", "msgid \"x\"\nmsgstr \"y\"\n"}}) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    EXPECT_FALSE(MessageCatalogue::read(dir.path() / name)) << name;
  }
  EXPECT_EQ(in_language("fatal: bad revision 'x'", db::Language::English).shown(words_for_test()), "fatal: bad revision 'x'");
}

// A gettext catalogue of `pairs` (English, translation), little-endian.
std::string mo_file(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto word = [](std::string& out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((w >> (8 * i)) & 0xff);
  };
  const auto n = static_cast<std::uint32_t>(pairs.size());
  const std::uint32_t originals = 28, translations = originals + 8 * n;
  std::uint32_t at = translations + 8 * n;
  std::string head, table_a, table_b, strings;
  for (const auto& [english, said] : pairs) {
    word(table_a, static_cast<std::uint32_t>(english.size()));
    word(table_a, at + static_cast<std::uint32_t>(strings.size()));
    strings += english + '\0';
  }
  for (const auto& [english, said] : pairs) {
    word(table_b, static_cast<std::uint32_t>(said.size()));
    word(table_b, at + static_cast<std::uint32_t>(strings.size()));
    strings += said + '\0';
  }
  for (std::uint32_t w : {0x950412deu, 0u, n, originals, translations, 0u, 0u}) word(head, w);
  return head + table_a + table_b + strings;
}

// A crafted catalogue: positions no message has, a translation naming a value
// its message lacks, are left out; the file's other messages still read.
TEST(GitMessageCatalogue, ACraftedCatalogueLosesOnlyItsBadMessages) {
  testing::TempDir dir;
  const auto path = dir.path() / "crafted.mo";
  std::ofstream(path, std::ios::binary) << mo_file({
      {"could not frobnicate '%s'", "无法处理 '%99999999999999999999$s'"},
      {"could not wibble '%s'", "无法摆动 '%0$s'"},
      {"could not wobble '%s'", "无法晃动 '%2$s'"},
      {"could not read '%s'", "无法读取 '%1$s'"},
  });
  auto catalogue = MessageCatalogue::read(path);
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->size(), 1u);
  EXPECT_EQ(catalogue->translate("could not read '%1$s'\ncould not frobnicate 'x'"),
            "无法读取 '%1$s'\ncould not frobnicate 'x'");
}

}  // namespace
}  // namespace brinvel::git
