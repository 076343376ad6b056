/*
 * Answers page requests for the embedded interface and for files on disk.
 * resolve_interface_request tries several keys and falls back to the main page. serve_local_file
 * checks the page's origin, then the path, then the scope, and only after that opens the file and
 * reads it through a single descriptor, whole or in part. Both choose the content type with
 * content_type_for, which prefers the leading bytes to the extension. Refusals and failures come
 * back as a response with a status and no body, not as exceptions of their own.
 */
#include "context/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/casefold.h"
#include "base/log.h"
#include "base/text.h"
#include "context/byte_range.h"
#include "context/permissions.h"

namespace brinvel::context {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "brinvel_lib::protocol";
// The bytes read before the content type is known.
constexpr std::size_t kSniffBytes = 8192;

// The magic is a view written with the sv suffix, so NUL bytes count towards its length; in
// "\0asm" a plain C string would end at once. The table is searched from the top and the first
// match wins, so a longer signature must stand before a shorter one that it begins with, as
// "!<arch>\ndebian" stands before "!<arch>".
struct Signature {
  std::size_t offset;
  std::string_view magic;
  const char* type;
};

using namespace std::string_view_literals;

// Well-known file signatures, most specific first.
const std::array kSignatures = {
    // images
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    Signature{0, "\xFF\x0A"sv, "image/jxl"},
    Signature{0, "\0\0\0\x0CJXL \r\n\x87\n"sv, "image/jxl"},
    Signature{0, "BM"sv, "image/bmp"},
    // fonts
    Signature{0, "wOFF"sv, "application/font-woff"},
    Signature{0, "wOF2"sv, "application/font-woff"},
    Signature{0, "\0\1\0\0\0"sv, "application/font-sfnt"},
    Signature{0, "OTTO"sv, "application/font-sfnt"},
    // archives and binaries
    Signature{0, "PK\3\4"sv, "application/zip"},
    Signature{0, "PK\5\6"sv, "application/zip"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "\xFD" "7zXZ\0"sv, "application/x-xz"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Signature{0, "\x04\x22\x4D\x18"sv, "application/x-lz4"},
    Signature{0, "LZIP"sv, "application/x-lzip"},
    Signature{0, "\x1F\x9D"sv, "application/x-compress"},
    Signature{0, "\x1F\xA0"sv, "application/x-compress"},
    Signature{0, "MSCF"sv, "application/vnd.ms-cab-compressed"},
    Signature{0, "!<arch>\ndebian"sv, "application/vnd.debian.binary-package"},
    Signature{0, "!<arch>"sv, "application/x-unix-archive"},
    Signature{0, "\xED\xAB\xEE\xDB"sv, "application/x-rpm"},
    Signature{0, "Cr24"sv, "application/x-google-chrome-extension"},
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "\xCA\xFE\xBA\xBE"sv, "application/java"},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    Signature{128, "DICM"sv, "application/dicom"},
    Signature{0, "NES\x1A"sv, "application/x-nintendo-nes-rom"},
    // documents
    Signature{0, "%PDF"sv, "application/pdf"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0, "%!PS"sv, "application/postscript"},
    Signature{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    // audio
    Signature{0, "MThd"sv, "audio/midi"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xFB"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF2"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "#!AMR"sv, "audio/amr"},
    Signature{0, "\xFF\xF1"sv, "audio/aac"},
    Signature{0, "\xFF\xF9"sv, "audio/aac"},
    Signature{0, ".snd"sv, "audio/basic"},
    // video
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/x-matroska"},
    Signature{0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, "video/x-ms-wmv"},
    Signature{0, "\0\0\1\xBA"sv, "video/mpeg"},
    Signature{0, "\0\0\1\xB3"sv, "video/mpeg"},
    Signature{0, "FLV\1"sv, "video/x-flv"},
};

// The length is tested first, so input that is too short is just no match and substr is never
// given an offset past the end.
bool at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// Containers whose type is told by a brand or a chunk name further in.
const char* sniff_container(std::string_view b) {
  // Bytes 4 to 7 of a RIFF file hold a length, so the name that tells the kind starts at 8. A RIFF
  // file of another kind falls through to the later tests.
  if (at(b, 0, "RIFF")) {
    if (at(b, 8, "WEBP")) return "image/webp";
    if (at(b, 8, "WAVE")) return "audio/x-wav";
    if (at(b, 8, "AVI ")) return "video/x-msvideo";
  }
  if (at(b, 0, "FORM") && at(b, 8, "AIFF")) return "audio/x-aiff";
  // The box length fills bytes 0 to 3, then come "ftyp" and the brand. Twelve bytes are needed for
  // a complete brand, and a brand not listed here is reported as MP4.
  if (at(b, 4, "ftyp") && b.size() >= 12) {
    auto brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heif";
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A ") return "audio/m4a";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
    if (brand == "3gp4" || brand == "3gp5" || brand == "3g2a") return "video/3gpp";
    return "video/mp4";
  }
  return nullptr;
}

// A document that opens with an HTML tag (after white space).
bool looks_like_html(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b",     "<body",   "<br", "<p",  "<!--"};
  for (auto tag : kTags) {
    // One byte beyond the tag is required, because the character after it is examined below.
    if (b.size() < i + tag.size() + 1) continue;
    if (text::fold_ascii(b.substr(i, tag.size())) != tag) continue;
    char next = b[i + tag.size()];
    // The next character keeps a short tag from matching a longer name: "<article>" begins with
    // "<a", but an "r" follows. A comment opener may be followed by anything.
    if (next == ' ' || next == '>' || tag == "<!--") return true;
  }
  return false;
}

// Containers come before the table because their first bytes are a length that can look like a
// signature: an "ftyp" box of 256 bytes opens with 0, 0, 1, 0, which the table lists as an icon.
const char* sniff(std::string_view b) {
  if (const char* c = sniff_container(b)) return c;
  for (const auto& s : kSignatures)
    if (at(b, s.offset, s.magic)) return s.type;
  if (looks_like_html(b)) return "text/html";
  if (at(b, 0, "<?xml")) return "text/xml";
  return nullptr;
}

// The comparison is exact, so extensions in capitals are not found. A path without a dot, or with
// an unlisted extension, counts as HTML.
const char* type_by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  auto ext = path.substr(dot + 1);
  struct Ext {
    std::string_view ext;
    const char* type;
  };
  static constexpr std::array<Ext, 13> kTable = {{{"css", "text/css"},
                                                  {"csv", "text/csv"},
                                                  {"html", "text/html"},
                                                  {"ico", "image/vnd.microsoft.icon"},
                                                  {"js", "text/javascript"},
                                                  {"mjs", "text/javascript"},
                                                  {"json", "application/json"},
                                                  {"jsonld", "application/ld+json"},
                                                  {"mp4", "video/mp4"},
                                                  {"bin", "application/octet-stream"},
                                                  {"rtf", "application/rtf"},
                                                  {"svg", "image/svg+xml"},
                                                  {"txt", "text/plain"}}};
  for (const auto& e : kTable)
    if (e.ext == ext) return e.type;
  return "text/html";
}

ProtocolResponse empty_response(int status, std::string_view origin) {
  ProtocolResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  return r;
}

// The path part of an address of the given scheme and host "localhost", cut
// at the first "?" or "#"; nothing when the address has another prefix.
std::optional<std::string_view> path_after(std::string_view url, std::string_view scheme) {
  // The cut is made before any percent decoding, so an encoded "%3F" stays part of the file name
  // while a plain "?" ends it.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string prefix = std::string(scheme) + "://localhost";
  if (!text::starts_with(url, prefix)) return std::nullopt;
  return url.substr(prefix.size());
}

std::string in_quotes(const std::string& path) { return "\"" + path + "\""; }

// Reads exactly len bytes from offset (fewer only at the end of the file).
bool read_at(int fd, std::uint64_t offset, std::uint64_t len, std::string& out) {
  out.resize(len);
  std::uint64_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, so the loop goes on from what is done. It takes its
    // own offset and leaves the descriptor's position alone, so reading the head does not disturb
    // a later read.
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file can have shrunk since its size was taken. That is not an error: the output is cut
    // to what was read, and callers must use its size and not the length they asked for.
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return true;
}

// Closes the descriptor on every way out of serve_local_file, including the early error returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Returns the first header of that name, ignoring ASCII case. Comparing the lengths first avoids
// folding names that cannot be equal.
std::optional<std::string> ProtocolResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && text::fold_ascii(k) == text::fold_ascii(name)) return v;
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view first_bytes, std::string_view path) {
  // An SVG is text that may open with "<?xml", which sniffing would report as text/xml, so its
  // extension decides. For other files the bytes win: "%PDF" data in a file named a.txt is
  // application/pdf, while JSON has no signature and is told by its extension.
  if (!text::ends_with(path, ".svg")) {
    if (const char* t = sniff(first_bytes); t && std::string_view(t) != "text/plain") return t;
  }
  return type_by_extension(path);
}

ProtocolResponse resolve_interface_request(std::string_view url, const EmbeddedFiles& files, std::string_view origin) {
  // An address with another prefix is treated as an empty path and so leads to index.html.
  std::string_view raw = path_after(url, kAppScheme).value_or("");
  if (text::ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = text::lossy_utf8(text::percent_decode(raw));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // Keys in the table begin with a slash, which was removed above. For "/settings/" the keys tried
  // are "/settings", "/settings.html", "/settings/index.html" and finally "/index.html".
  std::optional<std::string> bytes = files.get("/" + path);
  if (!bytes) {
    log::debug(kLogTarget, "Asset `" + path + "` not found; fallback to " + path + ".html");
    bytes = files.get("/" + path + ".html");
  }
  if (!bytes) {
    log::debug(kLogTarget, "Asset `" + path + "` not found; fallback to " + path + "/index.html");
    bytes = files.get("/" + path + "/index.html");
  }
  if (!bytes) {
    log::debug(kLogTarget, "Asset `" + path + "` not found; fallback to index.html");
    bytes = files.get("/index.html");
  }
  if (!bytes) {
    // Only a table without its page gets here; the program is built with one.
    auto r = empty_response(404, origin);
    return r;
  }
  ProtocolResponse r;
  r.status = 200;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The type must be found before the bytes are moved into the body. It is given the requested
  // path, not the key that was found; a missing "x.js" answered with the main page is still HTML
  // when those bytes open with an HTML tag.
  r.headers.emplace_back("Content-Type", content_type_for(*bytes, path));
  r.body = std::move(*bytes);
  return r;
}

ProtocolResponse serve_local_file(std::string_view url, std::optional<std::string_view> range_header,
                                  const AssetScope& scope, std::string_view origin) {
  std::string_view raw = path_after(url, kAssetScheme).value_or("");
  // Only the slash after the host is dropped; the file's absolute path follows it with its own
  // slash, usually encoded. "/%2Fhome%2Fu%2Fa.png" becomes "/home/u/a.png", while "/home/u/a.png"
  // becomes a relative path and is refused below.
  if (text::starts_with(raw, "/")) raw.remove_prefix(1);
  std::string requested = text::percent_decode(raw);

  // Local files are for the application's own pages; a page of another
  // origin shown in a window gets nothing from the scope.
  if (origin != kAppOrigin) {
    log::warn(kLogTarget, "asset protocol refused a page of another origin: " + std::string(origin));
    return empty_response(403, origin);
  }

  auto invalid = [&](const char* reason) {
    log::warn(kLogTarget, "asset protocol path " + in_quotes(requested) + " is not valid: " + reason);
    return empty_response(403, origin);
  };
  // The system calls take C strings, which end at the first NUL, so the name that was checked and
  // the name that is opened could differ.
  if (requested.find('\0') != std::string::npos) return invalid("the path holds a NUL byte");
  if (!text::is_valid_utf8(requested)) return invalid("the path is not valid UTF-8");
  stdfs::path req(requested);
  if (!req.is_absolute()) return invalid("the path is not absolute");
  for (const auto& part : req)
    if (part == "..") return invalid("the path climbs with \"..\"");

  // Judge the real file: symbolic links resolved first, so that a link
  // inside an allowed folder cannot serve a file outside it.
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist. A missing file inside the scope
  // therefore gets as far as open and is answered with 404, while one outside gets 403 like any
  // other path there.
  stdfs::path real = stdfs::weakly_canonical(req, ec);
  if (ec) {
    log::warn(kLogTarget, "asset protocol path " + in_quotes(requested) + " is not valid: " + ec.message());
    return empty_response(403, origin);
  }
  if (!scope.matches(real)) {
    log::warn(kLogTarget, "asset protocol not configured to allow the path: " + requested);
    return empty_response(403, origin);
  }

  Fd file;
  // O_NOFOLLOW: a link put in place after the check is not followed.
  file.fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) {
    // Saved at once, because the logging and string building below may change errno.
    int e = errno;
    if (e == EACCES || e == EPERM) {
      log::warn(kLogTarget, "Missing OS permission to access path " + in_quotes(requested) + ": " + std::strerror(e));
      return empty_response(403, origin);
    }
    if (e == ENOENT) {
      log::warn(kLogTarget, "File does not exist at path: " + requested);
      return empty_response(404, origin);
    }
    // With O_NOFOLLOW this error means that the last component is now a link, so it is answered as
    // a path outside the scope.
    if (e == ELOOP) {
      log::warn(kLogTarget, "asset protocol not configured to allow the path: " + requested);
      return empty_response(403, origin);
    }
    log::warn(kLogTarget, "asset protocol failed to open " + in_quotes(requested) + ": " + std::strerror(e));
    return empty_response(500, origin);
  }
  struct stat st {};
  // The open descriptor is asked, not the path, so kind and size belong to the very file that is
  // read. The kind must be tested because a directory can also be opened for reading.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn(kLogTarget, "asset protocol failed to read " + in_quotes(requested) + ": not a regular file");
    return empty_response(500, origin);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);

  std::string head;
  if (!read_at(file.fd, 0, std::min<std::uint64_t>(kSniffBytes, size), head)) {
    log::warn(kLogTarget, "asset protocol failed to read " + in_quotes(requested) + ": " + std::strerror(errno));
    return empty_response(500, origin);
  }
  std::string type = content_type_for(head, requested);

  ByteRange range;
  RangeOutcome outcome = range_header ? parse_range(*range_header, size, range) : RangeOutcome::Whole;
  if (outcome == RangeOutcome::Unsatisfiable) {
    auto r = empty_response(416, origin);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }

  ProtocolResponse r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  r.headers.emplace_back("Content-Type", type);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  bool ok;
  if (outcome == RangeOutcome::Partial) {
    r.status = 206;
    // The end is inclusive, hence the added one: 0 to 99 is 100 bytes.
    ok = read_at(file.fd, range.start, range.end - range.start + 1, r.body);
    // The end is computed from the bytes actually read: start 100 with a body of 50 bytes gives
    // "100-149", even if more was asked for. An empty body subtracts nothing, so a start of 0
    // cannot wrap.
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                std::to_string(range.start + r.body.size() - (r.body.empty() ? 0 : 1)) +
                                                "/" + std::to_string(size));
  } else {
    r.status = 200;
    // A file of up to 8192 bytes is already complete in the head and is moved, not read again. The
    // head must not be used after this.
    ok = size == head.size() ? (r.body = std::move(head), true) : read_at(file.fd, 0, size, r.body);
  }
  // The half-built response with its headers is dropped in favour of a fresh one.
  if (!ok) {
    log::warn(kLogTarget, "asset protocol failed to read " + in_quotes(requested) + ": " + std::strerror(errno));
    return empty_response(500, origin);
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  return r;
}

std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  return std::string(url.substr(0, sep + 3)) + std::string(rest.substr(0, end));
}

}  // namespace brinvel::context
