// The texts a host's installs and file rows are built from: which versions
// may reach a command line, how a proxy and a failed install are shown, which
// Node.js steps run, in which order, with or without sudo, and how paths are
// joined.
#include <gtest/gtest.h>

#include "ssh/remote_fs.h"
#include "ssh/remote_install.h"

namespace brinvel::ssh {
namespace {

TEST(SshRemoteInstall, VersionsHoldOnlyLettersDigitsAndVersionSigns) {
  for (const char* ok : {"", "1.2.3", "latest", "^1.2", "~2.0.1-beta+7"}) EXPECT_TRUE(is_valid_tool_version(ok)) << ok;
  for (const char* bad : {"1;rm", "1 2", "$(x)", "a'b", "1\n2", "1/2"}) EXPECT_FALSE(is_valid_tool_version(bad)) << bad;
}

TEST(SshRemoteInstall, ProxiesAreShownAsHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy.example:3128/path?q#f", "proxy.example:3128"},
      {"socks5h://127.0.0.1:1080", "127.0.0.1:1080"},
      {"proxy.example:8080", "proxy.example:8080"},
      {"http://user@/", "(已配置)"},
      {"", "(已配置)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(proxy_display(url), shown) << url;
}

TEST(SshRemoteInstall, TheTailOfAFailedInstallIsItsLast800CharactersTrimmed) {
  EXPECT_EQ(output_tail("  short \n"), "short");
  const std::string head(100, 'h');
  std::string tail;
  for (int i = 0; i < 800; ++i) tail += "字";
  EXPECT_EQ(output_tail(head + tail + "\n"), tail.substr(3));  // the line feed is one of the 800
  EXPECT_EQ(output_tail(head + tail), tail);
}

// Each family's steps in their order, each the step its progress line marks:
// the setup script first where the family has one, the package manager last.
TEST(SshRemoteInstall, NodejsStepsComeInTheirOrderEachWithItsStage) {
  using S = providers::InstallStage;
  const std::string url = "https://setup.example/setup_22.x";
  struct Case {
    const char* family;
    std::vector<std::pair<S, std::string>> steps;  // stage, program
  };
  const Case cases[] = {
      {"debian", {{S::SetupScript, "curl"}, {S::Installing, "apt-get"}}},
      {"rhel", {{S::SetupScript, "curl"}, {S::Installing, "dnf"}}},
      {"alpine", {{S::Installing, "apk"}}},
      {"Debian", {}},
      {"unknown", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<S, std::string>> got;
    for (const auto& step : nodejs_install_steps(c.family, true, url)) got.emplace_back(step.stage, step.program);
    EXPECT_EQ(got, c.steps) << c.family;
  }
}

TEST(SshRemoteInstall, NodejsStepsRunPrivilegedCommandsWithSudoUnlessRoot) {
  const std::string url = "https://setup.example/setup_22.x";
  for (const char* family : {"debian", "rhel", "alpine"}) {
    const auto as_user = nodejs_install_steps(family, false, url);
    const auto as_root = nodejs_install_steps(family, true, url);
    ASSERT_EQ(as_user.size(), as_root.size()) << family;
    for (const auto& step : as_root) EXPECT_EQ(step.command.find("sudo "), std::string::npos) << family;
    for (const auto& step : as_user) {
      const std::string& line = step.command;
      for (const char* program : {"apt-get", "dnf", "yum", "apk", "bash"}) {
        std::size_t at = 0;
        while ((at = line.find(std::string(" ") + program + " ", at)) != std::string::npos) {
          EXPECT_EQ(line.substr(at - 4, 5), "sudo ") << family << " " << program;
          ++at;
        }
      }
      // Each step stops at its first failing command.
      EXPECT_EQ(line.rfind("set -e; ", 0), 0u) << line;
      // The setup script is run only once it is downloaded whole, and only over HTTPS.
      if (step.stage == providers::InstallStage::SetupScript) {
        EXPECT_NE(line.find("--proto '=https' -o \"$t\" '" + url + "' || exit $?; sudo bash \"$t\""), std::string::npos)
            << line;
        EXPECT_EQ(line.find("| sudo bash"), std::string::npos) << line;
      }
    }
    // The last step answers with node's and npm's versions.
    ASSERT_FALSE(as_user.empty());
    EXPECT_NE(as_user.back().command.find("node --version && npm --version"), std::string::npos) << family;
  }
}

TEST(SshRemoteFiles, PathsJoinAndClimbAsTheShellNamesThem) {
  EXPECT_EQ(join_remote_path("/a/b//", "c"), "/a/b/c");
  EXPECT_EQ(join_remote_path("/", "c"), "/c");
  EXPECT_EQ(remote_parent_of("/a/b/"), "/a");
  EXPECT_EQ(remote_parent_of("/top"), "/");
  EXPECT_EQ(remote_parent_of("loose"), "/");
  const std::pair<const char*, const char*> exts[] = {
      {"/x/icon.PNG", "PNG"}, {"/x/.png", ""}, {"/x/README", ""}, {"/x.d/file", ""}, {"a.tar.gz", "gz"}};
  for (const auto& [path, ext] : exts) EXPECT_EQ(data_url_extension(path), ext) << path;
}

}  // namespace
}  // namespace brinvel::ssh
