/*
 * Turns typed text or a reference found in a page into an absolute address, using plain string
 * work and no shared state. parse_address is the common step that splits, checks and rebuilds a
 * web address. normalize_browser_url sorts typed text into about: pages, full addresses, local
 * paths and bare hosts, and asks address_host and loopback_name whether a bare host gets http or
 * https. resolve_reference joins a reference to its base and passes the joined text through
 * parse_address again.
 */
#include "browser/url.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "base/casefold.h"
#include "base/text.h"

namespace brinvel::browser {

std::string ascii_lower(std::string_view s) { return text::fold_ascii(s); }

// Takes the part before the colon: a letter first, then letters, digits, "+", "-" or ".". The
// casts matter because the ctype calls are undefined for negative char values.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Parses an absolute address the way a browser's address bar does: the
// scheme and host in lower case, an empty path of a web address as "/".
R<std::string> parse_address(std::string_view text) {
  auto sep = text.find("://");
  std::string scheme = ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return err(std::string("invalid character"));
  bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the user part, so one inside a password stays there. The "@" is kept in
  // userinfo, ready to be written back.
  auto at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport, port;
  // A bracketed host has colons of its own, so its port is looked for only after the "]":
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return err(std::string("invalid IPv6 address"));
    host = hostport.substr(0, close + 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return err(std::string("invalid port number"));
      port = hostport.substr(close + 2);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (special && host.empty()) return err(std::string("empty host"));
  for (char c : host)
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '\\' || c == '"')
      return err(std::string("invalid domain character"));
  if (!port.empty()) {
    // The length test comes first: five digits are at most 99999, so stoul cannot overflow and
    // throw.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535)
      return err(std::string("invalid port number"));
  }
  std::string out = scheme + "://" + std::string(userinfo) + ascii_lower(host);
  // A colon with nothing after it is dropped, while a port that was given stays, even the scheme's
  // default one.
  if (!port.empty()) out += ":" + std::string(port);
  if (special && (tail.empty() || tail.front() != '/')) out += "/";
  out += std::string(tail);
  return out;
}

// Each byte outside the kept set becomes "%" and two hex digits, so a space gives "%20" and a
// UTF-8 letter one group per byte. The slash is kept to separate the path's parts.
std::string file_address(std::string_view path) {
  std::string out = "file://";
  // Unsigned, so isalnum gets a valid value and a high byte prints as two digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

R<std::string> normalize_browser_url(std::string_view input) {
  std::string t(text::trim(input));
  if (t.empty()) return err(std::string("URL/路径为空"));
  // The engine's own pages have a scheme and no host ("about:blank"), unlike
  // the "host:port" a person types.
  if (ascii_lower(std::string_view(t).substr(0, 6)) == "about:") return "about:" + t.substr(6);
  if (auto sep = t.find("://"); sep != std::string::npos && valid_scheme(std::string_view(t).substr(0, sep))) {
    auto parsed = parse_address(t);
    if (!parsed.ok()) return err("无效 URL " + t + ": " + parsed.error().text());
    return parsed;
  }
  bool drive = t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' &&
               (t[2] == '/' || t[2] == '\\');
  if (drive || text::starts_with(t, "\\\\") || text::starts_with(t, "/")) {
    // Only a path that is absolute here becomes a file address.
    if (t.front() != '/') return err("无法把本地路径转为 file:// URL（需绝对路径）: " + t);
    return file_address(t);
  }
  auto parsed = parse_address("https://" + t);
  if (!parsed.ok()) return err("无效地址 " + t + ": " + parsed.error().text());
  // A server on this machine (a dev server a task started) speaks plain http:
  // a loopback address typed without a scheme is http, as browsers take it.
  if (loopback_name(address_host(*parsed))) return parse_address("http://" + t);
  return parsed;
}

// Expects a host in lower case without a port and with its IPv6 brackets, as address_host returns
// it.
bool loopback_name(std::string_view host) {
  if (host == "localhost" || text::ends_with(host, ".localhost") || host == "[::1]" || host == "0.0.0.0") return true;
  if (!text::starts_with(host, "127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Gives an empty string for any scheme but http and https. The two prefixes are matched in lower
// case, which parse_address has already made of the scheme.
std::string address_host(std::string_view url) {
  std::string_view rest;
  if (text::starts_with(url, "http://")) rest = url.substr(7);
  else if (text::starts_with(url, "https://")) rest = url.substr(8);
  else return {};
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : ascii_lower(authority.substr(0, close + 1));
  }
  // Cuts the port; without a colon rfind gives npos and the whole text stays. Bracketed hosts have
  // returned above, since their own colons would be cut here.
  return ascii_lower(authority.substr(0, authority.rfind(':')));
}
namespace {

// Removes "." and ".." segments of a path.
std::string remove_dots(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool trailing = false;
  // Runs up to and including path.size(), so a path ending in "/" yields a last empty segment and
  // keeps its slash.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      // The first entry is the empty text before the leading slash and is never popped, so ".."
      // cannot climb above the root: "/../a" gives "/a".
      if (out.size() > 1) out.pop_back();
      // A path ending in ".." or "." names a directory: "/a/b/.." becomes "/a/", not "/a".
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (size_t k = 0; k < out.size(); ++k) r += (k ? "/" : "") + out[k];
  if (trailing) r += "/";
  if (r.empty() || r.front() != '/') r.insert(0, "/");
  return r;
}

}  // namespace

// Gives nullopt for an empty reference, or when the base or the joined address does not parse.
std::optional<std::string> resolve_reference(std::string_view base_in, std::string_view ref_in) {
  std::string ref(text::trim(ref_in));
  if (ref.empty()) return std::nullopt;
  if (text::starts_with(ref, "data:")) return ref;
  auto base = parse_address(base_in);
  if (!base.ok()) return std::nullopt;
  const std::string& b = *base;
  // A reference with its own scheme ignores the base's path. With "://" it is parsed; without, as
  // in "mailto:", it is returned unchanged.
  auto colon = ref.find(':');
  if (colon != std::string::npos && valid_scheme(std::string_view(ref).substr(0, colon)) &&
      ref.find_first_of("/?#") > colon) {
    if (ref.compare(colon, 3, "://") == 0) {
      auto p = parse_address(ref);
      return p.ok() ? std::optional<std::string>(*p) : std::nullopt;
    }
    return ref;
  }
  auto scheme_end = b.find("://");
  std::string scheme = b.substr(0, scheme_end);
  auto path_start = b.find('/', scheme_end + 3);
  std::string origin = b.substr(0, path_start);
  std::string rest = path_start == std::string::npos ? "/" : b.substr(path_start);
  // The path alone, without query or fragment, so a slash inside the base's query cannot be taken
  // for a directory.
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  std::string joined;
  if (text::starts_with(ref, "//")) {
    joined = scheme + ":" + ref;
  } else if (ref.front() == '/') {
    auto end = ref.find_first_of("?#");
    joined = origin + remove_dots(ref.substr(0, end)) + (end == std::string::npos ? "" : ref.substr(end));
  } else if (ref.front() == '?') {
    // Replaces the base's query and keeps its path; the "#" case below keeps the query as well.
    joined = origin + path + ref;
  } else if (ref.front() == '#') {
    joined = origin + rest.substr(0, rest.find('#')) + ref;
  } else {
    // With the base path "/a/b.html", the reference "../c.png?v=1" makes "/a/../c.png", which
    // becomes "/c.png". The query is put back afterwards, so dots in it are left alone.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    auto end = ref.find_first_of("?#");
    joined = origin + remove_dots(dir + ref.substr(0, end)) + (end == std::string::npos ? "" : ref.substr(end));
  }
  auto p = parse_address(joined);
  return p.ok() ? std::optional<std::string>(*p) : std::nullopt;
}

}  // namespace brinvel::browser
