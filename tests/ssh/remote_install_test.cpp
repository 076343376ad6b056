// The texts a host's installs and file rows are built from: which versions
// may reach a command line, how a proxy and a failed install are shown, which
// Node.js command runs with or without sudo, and how paths are joined.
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

TEST(SshRemoteInstall, NodejsCommandsRunPrivilegedStepsWithSudoUnlessRoot) {
  const std::string url = "https://setup.example/setup_22.x";
  for (const char* family : {"debian", "rhel", "alpine"}) {
    auto as_user = nodejs_install_command(family, false, url);
    auto as_root = nodejs_install_command(family, true, url);
    ASSERT_TRUE(as_user && as_root) << family;
    EXPECT_EQ(as_root->find("sudo "), std::string::npos) << family;
    for (const char* step : {"apt-get", "dnf", "yum", "apk", "bash"}) {
      std::size_t at = 0;
      while ((at = as_user->find(std::string(" ") + step + " ", at)) != std::string::npos) {
        EXPECT_EQ(as_user->substr(at - 4, 5), "sudo ") << family << " " << step;
        ++at;
      }
    }
    // The setup script is run only once it is downloaded whole, and only over HTTPS.
    if (std::string(family) != "alpine") {
      EXPECT_NE(as_user->find("--proto '=https' -o \"$t\" '" + url + "' || exit $?; sudo bash \"$t\""),
                std::string::npos)
          << *as_user;
      EXPECT_EQ(as_user->find("| sudo bash"), std::string::npos) << *as_user;
    }
  }
  EXPECT_FALSE(nodejs_install_command("Debian", true, url));
  EXPECT_FALSE(nodejs_install_command("unknown", true, url));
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
