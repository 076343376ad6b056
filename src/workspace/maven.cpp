/*
 * Fills one record about a folder from its pom.xml, by substring search instead of an XML parser.
 * Detection checks the folder, asks the system where mvn is and hands the answer to the reader,
 * which cuts each value out of the file text held in memory. The cutting helpers return views into
 * that text, so it has to outlive them; whatever goes into the record is copied. A value that
 * cannot be found stays absent or empty and is not an error.
 */
#include "workspace/maven.h"

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "providers/enhanced_path.h"

namespace brinvel::workspace {
namespace {

namespace stdfs = std::filesystem;

// The text between the first "<tag>" and the following "</tag>", none without both.
std::optional<std::string_view> section(std::string_view doc, std::string_view tag) {
  // The brackets are part of the search, so looking for "id" does not stop at "<groupId>". The
  // closing tag is sought behind the opening one, so a stray earlier one cannot pair with it.
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  auto b = doc.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return doc.substr(a + open.size(), b - a - open.size());
}

// Every "<tag>...</tag>" in order.
std::vector<std::string_view> elements(std::string_view doc, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> out;
  for (std::size_t at = doc.find(open); at != std::string_view::npos; at = doc.find(open, at)) {
    auto end = doc.find(close, at + open.size());
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(at + open.size(), end - at - open.size()));
    // Going on behind the closing tag keeps elements from overlapping:
    // "<module>a</module><module>b</module>" gives "a", then "b".
    at = end + close.size();
  }
  return out;
}

// A commented-out line "<!-- <module>old</module> -->" names no module.
std::string without_comments(std::string_view s) {
  std::string out;
  std::size_t at = 0;
  for (auto open = s.find("<!--"); open != std::string_view::npos; open = s.find("<!--", at)) {
    out.append(s.substr(at, open - at));
    // The search starts past the four characters of "<!--", so the dashes of "<!-->" do not close
    // their own comment. A comment left open drops the rest of the text.
    auto close = s.find("-->", open + 4);
    if (close == std::string_view::npos) return out;
    at = close + 3;
  }
  out.append(s.substr(at));
  return out;
}

std::optional<std::string> mvn_on_path() {
  process::Command cmd("which", {"mvn"});
  providers::apply_enhanced_path(cmd);
  process::RunOptions opt;
  opt.timeout = std::chrono::seconds(3);
  auto r = process::run(cmd, opt);
  // `which` exits non-zero for a program it does not find, so that counts as no mvn, just like a
  // run that failed.
  if (!r.ok() || !r->status.success()) return std::nullopt;
  std::string_view out = r->out;
  std::string first(text::trim(out.substr(0, out.find('\n'))));
  if (first.empty()) return std::nullopt;
  return first;
}

}  // namespace

Json to_json(const MavenProjectInfo& m) {
  // An absent value is written as null, so every key is present in the object.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"isMaven", m.isMaven},         {"artifactId", opt(m.artifactId)}, {"version", opt(m.version)},
              {"mvnCommand", m.mvnCommand},   {"usesWrapper", m.usesWrapper},    {"mvnAvailable", m.mvnAvailable},
              {"mvnPath", opt(m.mvnPath)},    {"modules", m.modules},            {"profiles", m.profiles}};
}

std::optional<std::string> xml_tag_text(std::string_view doc, std::string_view tag) {
  auto inner = section(doc, tag);
  if (!inner) return std::nullopt;
  std::string_view v = text::trim(*inner);
  // A "<" inside means child elements, not a plain value: "<version><a>1</a></version>" gives
  // none.
  if (v.empty() || v.find('<') != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> xml_block(std::string_view doc, std::string_view tag) {
  // The parent's coordinates come first in many poms; they are not the project's own.
  auto a = doc.find("<parent>");
  if (a != std::string_view::npos) {
    auto b = doc.find("</parent>", a);
    if (b != std::string_view::npos) {
      // The 9 is the length of "</parent>". The text before and after the section is joined, so
      // the search finds the first tag outside it; an unclosed section leaves the document as it
      // is.
      std::string rest = std::string(doc.substr(0, a)) + std::string(doc.substr(b + 9));
      return xml_tag_text(rest, tag);
    }
  }
  return xml_tag_text(doc, tag);
}

MavenProjectInfo read_maven_project(const std::string& dir, const std::optional<std::string>& which_mvn) {
  MavenProjectInfo m;
  std::error_code ec;
  const stdfs::path root(dir);
  if (!stdfs::is_regular_file(root / "pom.xml", ec)) return m;
  m.isMaven = true;
  m.usesWrapper = stdfs::is_regular_file(root / "mvnw", ec) || stdfs::is_regular_file(root / "mvnw.cmd", ec);
  m.mvnCommand = m.usesWrapper ? "./mvnw" : "mvn";
  m.mvnPath = which_mvn;
  // A wrapper makes Maven available even when no mvn is on the search path.
  m.mvnAvailable = m.mvnPath.has_value() || m.usesWrapper;
  auto read = fs::read_file(root / "pom.xml");
  // A pom that cannot be read or is not UTF-8 is searched as empty text: the folder still counts
  // as a Maven project, without coordinates, modules or profiles.
  const std::string pom = read.ok() && text::is_valid_utf8(*read) ? *read : std::string();
  m.artifactId = xml_block(pom, "artifactId");
  m.version = xml_block(pom, "version");
  if (m.version && m.version->starts_with("${") && m.version->ends_with("}")) {
    // "${revision}" has 11 characters, so 8 are taken from position 2: "revision". One level is
    // resolved; if the property is missing or is itself a placeholder, the version stays as
    // written.
    const std::string name = m.version->substr(2, m.version->size() - 3);
    if (auto props = section(pom, "properties"))
      if (auto value = xml_tag_text(*props, name); value && !value->starts_with("${")) m.version = value;
  }
  if (auto mods = section(pom, "modules")) {
    // The copy without comments has to live as long as the loop, because the elements are views
    // into it.
    const std::string listed = without_comments(*mods);
    for (auto inner : elements(listed, "module")) {
      std::string_view v = text::trim(inner);
      if (!v.empty() && !v.starts_with("<!--")) m.modules.emplace_back(v);
    }
  }
  // A profile goes by the first id inside it; repeated ids are dropped and the order of the file
  // is kept.
  if (auto profs = section(pom, "profiles"))
    for (auto inner : elements(*profs, "profile"))
      if (auto id = xml_tag_text(inner, "id"); id && std::find(m.profiles.begin(), m.profiles.end(), *id) == m.profiles.end())
        m.profiles.push_back(*id);
  return m;
}

Result<MavenProjectInfo> detect_maven_project(const std::string& project_path) {
  std::error_code ec;
  if (!stdfs::is_directory(project_path, ec)) return AppError::invalid_input("不是有效目录: " + project_path);
  // Returning here spares folders without a pom the child process that looks for mvn.
  if (!stdfs::is_regular_file(stdfs::path(project_path) / "pom.xml", ec)) return MavenProjectInfo{};
  return read_maven_project(project_path, mvn_on_path());
}

}  // namespace brinvel::workspace
