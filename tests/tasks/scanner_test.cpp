// The scanner on small real project trees: the walk and its skip list, the
// rule order, and each stack's rule with the POSIX command forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/process.h"
#include "base/testing.h"
#include "tasks/scanner.h"
#include "tasks/tools.h"

namespace brinvel::tasks {
namespace {

namespace stdfs = std::filesystem;
using brinvel::testing::TempDir;

// A throwaway project tree for one test. Files are written by file() and nothing is cached: scan()
// and commands() walk the disk anew on each call, so a file added between two scans shows up in
// the second one.
struct Project {
  TempDir tmp;
  // Parent folders come first because an ofstream does not create them. The write itself is not
  // checked, so a file that could not be written shows up later as a missing candidate. Returning
  // the project lets calls be chained.
  Project& file(const std::string& rel, const std::string& body) {
    auto p = tmp.path() / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    return *this;
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one. A failed scan is recorded and gives an empty list, so the caller
  // goes on and its lookups find nothing.
  std::vector<TaskCandidate> scan() const {
    auto r = scan_project_tasks_at(tmp.path().string());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<TaskCandidate>{};
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : scan()) out.push_back(c.command);
    return out;
  }
};

// Exact match on the whole command line, including any "cd -- '...' &&" prefix, and the first hit
// wins. The pointer leads into the vector passed in, so a caller that keeps it must keep the
// vector as well; with a temporary vector it is good only until the end of that statement.
const TaskCandidate* find(const std::vector<TaskCandidate>& c, const std::string& command) {
  for (const auto& x : c)
    if (x.command == command) return &x;
  return nullptr;
}

TEST(TaskScanner, WalksThreeLevelsSkipsBuildFoldersAndKeepsOrder) {
  Project p;
  // Each file carries a script or target name of its own, so a hit or a miss tells which folder
  // was read. a/b/c is three levels below the root and is still read; a/b/c/d is the fourth and is
  // not.
  p.file("package.json", R"({"scripts":{"dev":"vite"}})")
      .file("a/b/c/package.json", R"({"scripts":{"deep":"x"}})")
      .file("a/b/c/d/package.json", R"({"scripts":{"deeper":"x"}})")
      .file("node_modules/x/package.json", R"({"scripts":{"hidden":"x"}})")
      .file("build/Makefile", "all:\n")
      .file(".cache/Makefile", "all:\n")
      .file("Build/Makefile", "case:\n");
  auto c = p.scan();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front().command, "npm run dev");  // the root first
  EXPECT_TRUE(find(c, "cd -- 'a/b/c' && npm run deep"));
  EXPECT_FALSE(find(c, "cd -- 'a/b/c/d' && npm run deeper"));
  EXPECT_FALSE(find(c, "cd -- 'node_modules/x' && npm run hidden"));
  EXPECT_FALSE(find(c, "make all"));
  EXPECT_TRUE(find(c, "make case"));  // "Build" is not "build"
  // A path that exists but is a file must give an error rather than an empty list, which would
  // look like a project without tasks.
  auto bad = scan_project_tasks_at((p.tmp.path() / "package.json").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().shown(words_for_test()).find("不是有效目录: "), std::string::npos);
}

TEST(TaskScanner, NodeScriptsInKeyOrderWithPortsAndPackageManager) {
  Project p;
  // The scripts are written out of alphabetical order on purpose: the expected list is sorted by
  // key. It leaves out "predev" and "preview", and it keeps "n" although its value is a number and
  // not a command text.
  p.file("package.json", R"({"scripts":{"predev":"x","dev":"vite --port 5174","build":"tsc","preview":"v",
          "start":"node server.js","serve":"live-server -p 8081","x y":"NEXT DEV --PORT $PORT","n":3}})")
      .file("yarn.lock", "")
      .file("web/package.json", R"({"scripts":{"dev":"next dev --port=9000"}})")
      .file("bad/package.json", R"({"scripts":[1]})")
      .file("apps/desk/src-tauri/tauri.conf.json", "{}")
      .file("apps/desk/bun.lockb", "");
  auto c = p.scan();
  std::vector<std::string> root;
  for (const auto& x : c)
    if (x.source.rfind("package.json", 0) == 0) root.push_back(x.name);
  EXPECT_EQ(root, (std::vector<std::string>{"yarn build", "yarn dev", "yarn n", "yarn serve", "yarn start",
                                            "yarn x y"}));
  // An explicit port wins, as in "vite --port 5174". "node server.js" names none and falls back to
  // 3000. "NEXT DEV --PORT $PORT" also gives 3000: the case does not matter and a variable is not
  // a number. "tsc" has no hint, and neither has the "-p 8081" of live-server.
  EXPECT_EQ(find(c, "yarn run dev")->port_hint, 5174);
  EXPECT_EQ(find(c, "yarn run dev")->source, "package.json:scripts.dev");
  EXPECT_FALSE(find(c, "yarn run build")->port_hint);
  EXPECT_EQ(find(c, "yarn run start")->port_hint, 3000);
  EXPECT_FALSE(find(c, "yarn run serve")->port_hint);
  EXPECT_EQ(find(c, "yarn run 'x y'")->port_hint, 3000);  // a name with a blank is quoted
  // The package manager is chosen per folder: web has no lock file of its own and gets npm,
  // although the root uses yarn. The port is also read from the "--port=9000" form.
  const auto* web = find(c, "cd -- 'web' && npm run dev");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->name, "web · npm dev");
  EXPECT_EQ(web->port_hint, 9000);
  const auto* desk = find(c, "cd -- 'apps/desk' && bun tauri dev");
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->name, "apps/desk · bun tauri dev");
  EXPECT_EQ(desk->source, "apps/desk/src-tauri/tauri.conf.json");
  // The config file is an empty object, so this port is the rule's default and not a value read
  // from the project.
  EXPECT_EQ(desk->port_hint, 1420);
}

// Names from project files that look like options stay operands of their
// runner; the npm and make lines run for real and start the named script and target.
TEST(TaskScanner, NamesThatLookLikeOptionsStayOperands) {
  Project p;
  p.file("package.json", R"({"scripts":{"--help":"echo RAN-HELP","-c":"echo RAN-C"}})")
      .file("Makefile", "-x:\n\techo RAN-X\n")
      .file("Cargo.toml", "[[bin]]\nname = \"-b\"\n")
      .file("docker-compose.yml", "services:\n  -svc:\n    image: x\n")
      .file("-q.pro", "")
      .file("pom.xml", "<project><modules><module>-m</module></modules></project>")
      .file("-m/pom.xml", "<project><build>quarkus-maven-plugin</build></project>")
      .file("y/yarn.lock", "")
      .file("y/package.json", R"({"scripts":{"--version":"x","ok":"x"}})");
  auto cmds = p.commands();
  // There are three ways to keep a name from being read as an option. npm, make and docker compose
  // get "--" before it, cargo gets it joined as "--bin=-b", and qmake and Maven get it as a path
  // that starts with "./". For yarn the script is left out, while "ok" beside it is still offered.
  for (const char* expected : {"npm run -- --help", "npm run -- -c", "make -- -x", "cargo run --bin=-b",
                               "docker compose -f docker-compose.yml up -- -svc", "qmake ./-q.pro && make",
                               "mvn -pl ./-m -am quarkus:dev", "cd -- 'y' && yarn run ok"})
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), expected), cmds.end()) << expected;
  for (const auto& c : cmds) EXPECT_EQ(c.find("--version"), std::string::npos) << "yarn would read it as its option: " << c;

  // A missing npm fails the test unless BRINVEL_SKIP_PEERS contains "node"; with npm present the
  // variable changes nothing. The text checks above have run by then, so a skip loses only the
  // real runs. PATH may be unset, and a null pointer must not become a string.
  const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
  const bool npm = process::find_in_path("npm", std::getenv("PATH") ? std::getenv("PATH") : "").has_value();
  if (!npm && skip && std::string(skip).find("node") != std::string::npos) GTEST_SKIP() << "npm skipped on request";
  ASSERT_TRUE(npm) << "npm is missing (BRINVEL_SKIP_PEERS=node skips this case)";
  struct Run {
    const char* command;
    const char* prints;
  };
  // The exit status alone would not be enough: a runner that took "--help" as its own option could
  // print its usage and still succeed. The printed marker shows that the named script or target
  // really ran.
  for (const auto& r : {Run{"npm run -- --help", "RAN-HELP"}, Run{"npm run -- -c", "RAN-C"}, Run{"make -- -x", "RAN-X"}}) {
    process::Command c("/bin/sh", {"-c", r.command});
    c.cwd = p.tmp.path();
    auto out = process::run_child_with_timeout(c, 120);
    ASSERT_TRUE(out.ok()) << r.command;
    EXPECT_TRUE(out->status.success()) << r.command << ": " << out->err;
    EXPECT_NE(out->out.find(r.prints), std::string::npos) << r.command << ": " << out->out;
  }
}

TEST(TaskScanner, MavenFollowsModulesOnceEvenThroughALoop) {
  Project p;
  // Two loops are built in: the root lists "." and api lists "../api", which is api again. Both
  // paths differ in text from the folder they lead to, so a walk that compared the raw texts could
  // visit a module again.
  p.file("pom.xml", "<project><modules><module>api</module><module>web</module><module>.</module></modules></project>")
      .file("api/pom.xml", "<project><modules><module>../api</module></modules></project>")
      .file("web/pom.xml", "<project><build>spring-boot-maven-plugin</build></project>")
      .file("web/src/main/resources/application.yml", "spring:\n  port: 1\nserver:\n  port: ${PORT:8088}\n")
      .file("web/src/main/java/com/acme/WebApp.java", "@SpringBootApplication\npublic class WebApp {}\n")
      .file("mvnw", "");
  auto c = p.scan();
  const TaskCandidate* boot = nullptr;
  for (const auto& x : c)
    if (x.source == "web: @SpringBootApplication com.acme.WebApp") boot = &x;
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->name, "启动 WebApp · web");
  // The yml file has two port keys. The one under "spring" is passed over, and the one under
  // "server" gives 8088, the default inside ${PORT:8088}.
  EXPECT_EQ(boot->port_hint, 8088);
  EXPECT_EQ(boot->command, spring_boot_launch_line("./mvnw", "web", "com.acme.WebApp"));
  // Maven runs at the root so that -am can also build the modules web depends on. The line changes
  // into web only after that, for the start of the program.
  EXPECT_NE(boot->command.find("./mvnw -DskipTests -pl web -am compile "), std::string::npos);
  EXPECT_NE(boot->command.find("then cd -- 'web' && CP="), std::string::npos);
  // Only the root module gets a plain spring-boot:run.
  EXPECT_FALSE(find(c, "./mvnw spring-boot:run"));
  EXPECT_TRUE(find(c, "./mvnw test"));
  EXPECT_TRUE(find(c, "./mvnw clean install -DskipTests"));
  // The module folders themselves add nothing of their own.
  size_t tests = 0;
  // Adding the comparison counts the matches, since true adds 1. A module visited twice or scanned
  // on its own would push the count above one.
  for (const auto& x : c) tests += x.name == "mvn test";
  EXPECT_EQ(tests, 1u);
}

// The IDE-style launch line run by the shell: a stand-in Maven compiles with
// the real javac and writes the class path, the real Java starts the class
// from the argument file. An old Java stops the line before Maven.
TEST(TaskScanner, SpringBootLaunchLineStartsTheMainClassOnJava9AndLater) {
  Project p;
  p.file("src/main/java/demo/App.java",
         "package demo;\n// @SpringBootApplication\npublic class App { public static void main(String[] a) {\n"
         "  System.out.println(\"started \" + System.getProperty(\"file.encoding\") + \" \" + a.length); } }\n")
      .file("bin/mvn",
            "#!/bin/sh\necho \"$MAVEN_OPTS|$*\" >mvn.log\nmkdir -p target/classes\n"
            "javac -d target/classes src/main/java/demo/App.java || exit 1\necho '/no where/dep.jar' >target/reactor-runtime.cp\n")
      .file("old-jdk/bin/java", "#!/bin/sh\necho 'java version \"1.8.0_292\"' >&2\n");
  const auto root = p.tmp.path();
  // Files written through an ofstream are not executable, so the owner's rights are added before
  // the shell can start them.
  stdfs::permissions(root / "bin/mvn", stdfs::perms::owner_all, stdfs::perm_options::add);
  stdfs::permissions(root / "old-jdk/bin/java", stdfs::perms::owner_all, stdfs::perm_options::add);
  auto run = [&](std::optional<std::string> java_home) {
    process::Command c("/bin/sh", {"-c", spring_boot_launch_line("mvn", "", "demo.App")});
    c.cwd = root;
    c.env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
    c.env["JAVA_HOME"] = java_home;
    c.env["MAVEN_OPTS"] = "-Xmx1g";
    auto r = process::run_child_with_timeout(c, 120);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out : std::string();
  };

  // The old JDK has to go first. The proof that Maven was not started is the absence of mvn.log,
  // and the second run creates that file.
  const std::string old = run((root / "old-jdk").string());
  EXPECT_NE(old.find("启动失败：未检测到可用 JDK 或版本过低（主版本 8）"), std::string::npos) << old;
  EXPECT_NE(old.find("JAVA_HOME  = " + (root / "old-jdk").string()), std::string::npos) << old;
  EXPECT_FALSE(stdfs::exists(root / "mvn.log"));

  const std::string out = run(std::nullopt);
  EXPECT_NE(out.find("started UTF-8 0"), std::string::npos) << out;
  std::ifstream log(root / "mvn.log");
  std::string mvn((std::istreambuf_iterator<char>(log)), {});
  // The user's own MAVEN_OPTS are kept and the encoding is added after them.
  EXPECT_EQ(mvn.substr(0, mvn.find('|')), "-Xmx1g -Dfile.encoding=UTF-8");
  EXPECT_NE(mvn.find("-DskipTests compile org.apache.maven.plugins:maven-dependency-plugin:3.6.1:build-classpath"),
            std::string::npos);
  std::ifstream args(root / "target/java-args.txt");
  // In a Java argument file a blank separates arguments, so the class path is quoted: without the
  // quotes "/no where/dep.jar" would break in two.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(args)), {}), "-cp\n\"target/classes:/no where/dep.jar\"\ndemo.App\n");
}

TEST(TaskScanner, PlainRunnableJarFromThePom) {
  Project p;
  // The parent's version 9 comes first in the file, yet the jar must be named after the project's
  // own version, 1.0.
  p.file("pom.xml", "<project><parent><artifactId>base</artifactId><version>9</version></parent>"
                    "<artifactId>app</artifactId><version>1.0</version><build><mainClass>com.acme.App</mainClass>"
                    "</build></project>")
      .file("src/main/java/com/acme/App.java", "class App { int PORT = 8080; // 443\n}");
  auto cmds = p.commands();
  EXPECT_EQ(cmds, (std::vector<std::string>{"mvn clean package -DskipTests", "java -jar target/app-1.0.jar", "mvn test",
                                            "mvn clean install -DskipTests"}));
  // The source line holds two numbers. The expected hint is 443, the one at its end, not the 8080
  // assigned to PORT.
  EXPECT_EQ(find(p.scan(), "java -jar target/app-1.0.jar")->port_hint, 443);
}

TEST(TaskScanner, CargoGoPythonComposeMakeGradleCMake) {
  Project p;
  p.file("Cargo.toml", "[package]\nname = \"x\"\n[[bin]]\nname=\"server\"\n[[bin]]\nname = 'cli'\n[dependencies]\nname = \"no\"\n")
      .file("go.mod", "module x\n")
      .file("requirements.txt", "FastAPI==0.110\n")
      .file("main.py", "")
      .file("app.py", "")
      .file("compose.yaml", "services:\n  web:\n    image: x\n  db:\n    image: y\nvolumes:\n  v:\n")
      .file("Makefile", "test:\nbuild:\n.PHONY: all\nall: build\nbuild: x\n%.o: %.c\nCFLAGS := -O2\nCC = gcc\n\tindented:\n")
      .file("build.gradle", "plugins { id 'org.springframework.boot' }\n")
      .file("CMakeLists.txt", "project(x)\n");
  auto cmds = p.commands();
  auto has = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) != cmds.end(); };
  // Both main.py and app.py exist, and uvicorn is pointed at main. "FastAPI" in mixed case is
  // still recognised.
  for (const char* c : {"cargo run", "cargo test", "cargo clippy --all-targets", "cargo run --bin server",
                        "go test ./...", "go build ./...", "uvicorn main:app --reload", "docker compose -f compose.yaml up",
                        "docker compose -f compose.yaml up web", "docker compose -f compose.yaml up db", "gradle bootRun",
                        "gradle build", "cmake -B build -DCMAKE_BUILD_TYPE=Debug", "cmake --build build --config Debug"})
    EXPECT_TRUE(has(c)) << c;
  // Near misses: 'cli' is in single quotes, "no" stands under [dependencies] and not in a [[bin]]
  // section, there is no main.go for "go run .", and v is a volume, not a service.
  for (const char* c : {"cargo run --bin cli", "cargo run --bin no", "go run .", "flask run",
                        "docker compose -f compose.yaml up v", "make CC", "make .PHONY"})
    EXPECT_FALSE(has(c)) << c;
  std::vector<std::string> make;
  for (const auto& c : cmds)
    if (c.rfind("make ", 0) == 0) make.push_back(c);
  // The list is in byte order, so "%" and capitals come before small letters, and "build" appears
  // once although the Makefile has it twice. "CFLAGS := -O2" counts as a target because of its
  // colon; "CC = gcc" has none. The dotted name and the line that starts with a tab are left out.
  EXPECT_EQ(make, (std::vector<std::string>{"make %.o", "make CFLAGS", "make all", "make build", "make test"}));
}

TEST(TaskScanner, QmakeCMakeWithItsCacheAndBuiltPrograms) {
  Project p;
  p.file("CMakeLists.txt", "target_link_libraries(app Qt6::Widgets)\n")
      .file("build/CMakeCache.txt", "CMAKE_COMMAND:INTERNAL=" + (p.tmp.path() / "tools/my cmake").string() + "\n")
      .file("tools/my cmake", "")
      .file("a.pro", "").file("b.pro", "").file("c.pro", "").file("d.pro", "");
  // Copies of /bin/true give real executables, as copy_file also takes over the permission bits.
  // "app" exists in two folders to test duplicates, and "notes" is written later without the
  // executable bit.
  for (const char* program : {"build/bin/app", "build/bin/app_test", "build/Debug/app", "build/Debug/viewer"}) {
    stdfs::create_directories((p.tmp.path() / program).parent_path());
    stdfs::copy_file("/bin/true", p.tmp.path() / program);
  }
  p.file("build/bin/notes", "not a program");
  auto c = p.scan();
  // The tool's path comes from CMakeCache.txt and has a blank in it, so the expected lines need
  // the same shell quoting the scanner applies.
  const std::string cm = shell_word((p.tmp.path() / "tools/my cmake").string());
  EXPECT_TRUE(find(c, cm + " -B build -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=\"$Qt_DIR\""));
  EXPECT_TRUE(find(c, cm + " --build build --target clean"));
  size_t qmake = 0;
  for (const auto& x : c) qmake += x.command.rfind("qmake ", 0) == 0;
  EXPECT_EQ(qmake, 6u);  // three .pro files at most, two candidates each
  EXPECT_TRUE(find(c, "make clean"));
  // Four programs were copied: app twice, app_test and viewer. One app and viewer remain, which
  // makes two, and the check below shows that the app in build/bin is the one kept.
  std::vector<std::string> launches;
  for (const auto& x : c)
    if (x.name.find("（已构建）") != std::string::npos) launches.push_back(x.command);
  // One launcher per program name; test programs and plain files are not offered.
  EXPECT_EQ(launches.size(), 2u);
  EXPECT_TRUE(find(c, "cd -- 'build/bin' && ./app"));
  const auto* build = find(c, cm + " --build build --config Debug && cd -- 'build/bin' && ./app");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->source, "cmake build + build/bin/app");
}

TEST(TaskScanner, AndroidAndHarmonyProjectsInASubfolder) {
  Project p;
  p.file("mobile/settings.gradle", "include ':app'\n")
      .file("mobile/gradlew", "")
      .file("mobile/app/build.gradle", "plugins { id 'com.android.application' }\n")
      .file("mobile/lib/build.gradle", "plugins { id 'com.android.library' }\n")
      .file("harmony/build-profile.json5", "{}")
      .file("harmony/oh-package.json5", "{}")
      .file("harmony/entry/src/main/ets/x.ets", "")
      .file("nohvigor/hvigorfile.ts", "");
  auto c = p.scan();
  const auto* install = find(c, "cd -- 'mobile' && ./gradlew :app:installDebug");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->name, "mobile · android: app installDebug (装到设备)");
  EXPECT_EQ(install->source, "android: app");
  // Only the module with the application plugin can be installed on a device. lib is a library,
  // and settings.gradle does not include it either.
  EXPECT_FALSE(find(c, "cd -- 'mobile' && ./gradlew :lib:installDebug"));
  EXPECT_TRUE(find(c, "cd -- 'mobile' && adb devices -l"));
  // No module marks itself: the "entry" folder is the module.
  EXPECT_TRUE(find(c, "cd -- 'harmony' && hvigor assembleHap --mode module -p module=entry@default -p product=default "
                      "-p buildMode=debug --no-daemon"));
  // This counts over the whole tree, so the nohvigor folder, which has only an hvigorfile.ts,
  // would raise the number if it were taken for a project.
  size_t harmony = 0;
  for (const auto& x : c) harmony += x.source.rfind("harmonyos:", 0) == 0;
  EXPECT_EQ(harmony, 6u);
}

TEST(TaskScanner, ScriptFilesAreShellPythonAndNodeOnlyWithPorts) {
  Project p;
  p.file("start.bat", "x").file("deploy.ps1", "x").file("gradlew.bat", "x").file(".hidden.sh", "x")
      .file("run.sh", "node server.js --port 9000\n")
      .file("serve.sh", "# PORT=1\nPORT=8080 python3 -m http.server\n")
      .file("tool.py", "if __name__ == \"__main__\":\n  main()\n")
      .file("lib.py", "def f(): pass\n")
      .file("tools/run's.sh", "echo\n")
      .file("cli.mjs", "");
  auto c = p.scan();
  std::vector<std::string> names;
  for (const auto& x : c) names.push_back(x.name);
  // This is the complete list, so it also proves what is left out: the .bat and .ps1 files, the
  // hidden script, and lib.py, which has no __main__ block.
  EXPECT_EQ(names, (std::vector<std::string>{"cli.mjs", "run.sh", "serve.sh", "tool.py", "tools · run's.sh"}));
  EXPECT_EQ(find(c, "bash ./run.sh")->port_hint, 9000);
  // The "PORT=1" in the comment line is ignored; the assignment in front of the command counts.
  EXPECT_EQ(find(c, "bash ./serve.sh")->port_hint, 8080);
  EXPECT_EQ(find(c, "python3 ./tool.py")->source, "tool.py:py");
  EXPECT_EQ(find(c, "node ./cli.mjs")->source, "cli.mjs:node");
  // Inside single quotes a shell cannot escape a quote, so the text is closed, an escaped quote is
  // added, and the text is opened again.
  EXPECT_TRUE(find(c, "cd -- 'tools' && bash './run'\\''s.sh'"));
  // Inside a Node package a module script is the package's business.
  p.file("package.json", "{}");
  EXPECT_FALSE(find(p.scan(), "node ./cli.mjs"));
}

TEST(TaskTools, CategoriesIntentsAndScores) {
  struct Cat {
    const char* name;
    const char* command;
    std::optional<std::uint16_t> port;
    const char* want;
  } cats[] = {
      {"vite", "vite", std::nullopt, "frontend"},       {"x", "./gradlew :app:installDebug", std::nullopt, "mobile"},
      {"x", "gradle bootRun", std::nullopt, "backend"}, {"make", "make", std::nullopt, "other"},
      {"x", "x", 3000, "frontend"},                     {"x", "x", 8080, "backend"},
      {"x", "x", 9999, "other"},                        {"x", "pnpm tauri dev", std::nullopt, "desktop"},
  };
  // With a name and command of "x" only the port can decide: 3000 means frontend, 8080 backend,
  // and 9999 tells nothing. In the other rows the port is absent and the words decide.
  for (const auto& c : cats) EXPECT_EQ(task_category(c.name, c.command, "", c.port), c.want) << c.command;
  EXPECT_EQ(intent_category("启动前端"), "frontend");
  // "web" and "app" point to different categories, and "app" wins.
  EXPECT_EQ(intent_category("web app"), "mobile");
  EXPECT_FALSE(intent_category("启动我的项目"));
  // A request made only of filler words leaves nothing to search for. In the next one "Run" is
  // dropped, the rest is put in lower case, and double blanks shrink to one.
  EXPECT_EQ(intent_keywords("启动我的项目"), "");
  EXPECT_EQ(intent_keywords("Run  the Docs  server"), "the docs server");
  EXPECT_EQ(dev_server_score("npm run dev", "npm run dev", ""), 100);
  EXPECT_EQ(dev_server_score("npm run build", "npm run build", ""), -100);
  // A start script ranks between a clear dev server at 100 and an unknown command at 0, while a
  // build is pushed below both.
  EXPECT_EQ(dev_server_score("go", "start.sh", ""), 50);
  EXPECT_EQ(dev_server_score("x", "x", ""), 0);
}

}  // namespace
}  // namespace brinvel::tasks
