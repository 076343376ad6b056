// Maven detection by text search in pom.xml: the project's own coordinates
// past the parent, a version property, modules and profiles, and the wrapper.
#include <gtest/gtest.h>

#include "support.h"
#include "workspace/maven.h"

namespace brinvel::workspace {
namespace {

using testing::TempDir;
using test::put;
namespace stdfs = std::filesystem;

// The parent's coordinates come first, so a search for the first artifactId or version would find
// acme-parent and 9.9. The modules include one commented out, one holding just a comment and one
// with spaces around it; the profiles include a repeated id and one without an id.
constexpr const char* kPom = R"(<project>
  <parent><groupId>org.acme</groupId><artifactId>acme-parent</artifactId><version>9.9</version></parent>
  <artifactId>shop</artifactId>
  <version>${revision}</version>
  <properties><revision>1.4.2</revision><java.version>17</java.version></properties>
  <modules>
    <module>api</module>
    <!-- <module>old</module> -->
    <module><!-- gone --></module>
    <module> web </module>
  </modules>
  <profiles>
    <profile><id>dev</id></profile>
    <profile><id>prod</id></profile>
    <profile><id>dev</id></profile>
    <profile><activation/></profile>
  </profiles>
</project>)";

TEST(Maven, CoordinatesModulesProfilesAndWrapper) {
  TempDir t;
  put(t.path(), "pom.xml", kPom);
  put(t.path(), "mvnw", "#!/bin/sh\n");
  auto m = read_maven_project(t.path().string(), std::nullopt);
  // The version follows ${revision} to 1.4.2. No mvn was passed in, so mvnPath is null, yet the
  // wrapper alone makes Maven available.
  EXPECT_EQ(to_json(m).dump(),
            R"({"isMaven":true,"artifactId":"shop","version":"1.4.2","mvnCommand":"./mvnw","usesWrapper":true,)"
            R"("mvnAvailable":true,"mvnPath":null,"modules":["api","web"],"profiles":["dev","prod"]})");
}

TEST(Maven, UnresolvedReferencesAttributesAndNonProjects) {
  TempDir t;
  put(t.path(), "a/pom.xml",
      "<project><artifactId>a</artifactId><version>${v}</version><properties><v>${other}</v></properties>"
      "<modules combine.children=\"append\"><module>x</module></modules></project>");
  // Without a wrapper the command is plain mvn, and the path passed in is reported separately.
  auto a = read_maven_project((t / "a").string(), std::string("/usr/bin/mvn"));
  EXPECT_EQ(a.version, "${v}");  // a property that is itself a reference stays as written
  EXPECT_TRUE(a.modules.empty());  // the opening tag carries an attribute
  EXPECT_EQ(a.mvnCommand, "mvn");
  EXPECT_TRUE(a.mvnAvailable);
  EXPECT_EQ(a.mvnPath, "/usr/bin/mvn");

  stdfs::create_directories(t / "plain");
  // A folder without a pom.xml is a successful answer with isMaven false; only a path that is no
  // folder, as below, is an error.
  auto plain = detect_maven_project((t / "plain").string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(to_json(*plain).dump(),
            R"({"isMaven":false,"artifactId":null,"version":null,"mvnCommand":"mvn","usesWrapper":false,)"
            R"("mvnAvailable":false,"mvnPath":null,"modules":[],"profiles":[]})");
  EXPECT_EQ(detect_maven_project((t / "nope").string()).error().text().shown(words_for_test()), "参数无效: 不是有效目录: " + (t / "nope").string());
}

}  // namespace
}  // namespace brinvel::workspace
