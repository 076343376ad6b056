// The application protocol (embedded files and their fallbacks) and content
// type detection.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "context/permissions.h"
#include "context/protocol.h"

namespace brinvel::context {
namespace {

// A small table of embedded files built the way the program's table is.
class Table {
 public:
  // Fills the blob and its index in step. Each entry holds the key's address, the offset where its
  // compressed bytes start, their length and the raw length. The keys are all copied in a loop of
  // their own first, because the entries keep c_str() pointers into keys_ and a later push_back
  // could move the strings and leave those pointers dangling.
  explicit Table(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [key, raw] : files) keys_.push_back(key);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& raw = files[i].second;
      std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
      // Brotli reads n as the room available and writes back the number of bytes produced, which
      // is why out is cut to n afterwards.
      size_t n = out.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                        reinterpret_cast<const uint8_t*>(raw.data()), &n,
                                        reinterpret_cast<uint8_t*>(out.data())));
      out.resize(n);
      // The offset is taken before the bytes are appended. If the first file compresses to 60
      // bytes, it gets offset 0 and the second gets offset 60.
      entries_.push_back({keys_[i].c_str(), blob_.size(), n, raw.size()});
      blob_ += out;
    }
    // Built last, since it is handed raw pointers into blob_ and entries_; growing either one
    // after this point could move the memory under it.
    files_ = std::make_unique<EmbeddedFiles>(reinterpret_cast<const unsigned char*>(blob_.data()), entries_.data(),
                                             entries_.size(), nullptr, 0);
  }
  const EmbeddedFiles& files() const { return *files_; }

 private:
  // Owns the characters the entries' key pointers refer to, so it must stay unchanged once
  // entries_ is filled.
  std::vector<std::string> keys_;
  std::vector<EmbeddedEntry> entries_;
  std::string blob_;
  std::unique_ptr<EmbeddedFiles> files_;
};

const std::string kPage = "<!doctype html><html lang=\"en\"><body><div id=\"root\"></div></body></html>";
const std::string kScript = "import{a as b}from\"./x.js\";console.log(b);";
// The length 8 is given explicitly because the literal starts with a zero byte; without it the
// string would end there and the signature would be lost.
const std::string kTtf = std::string("\0\1\0\0\0\x0c\0\x80", 8) + "glyphs";

// Compressed once, on the first call, and then shared by the tests that use it.
Table& table() {
  static Table t({{"/index.html", kPage},
                  {"/assets/index-DzjF1QqH.js", kScript},
                  {"/assets/index-CnCsQKhV.css", "body{margin:0}"},
                  {"/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", kTtf},
                  {"/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
                  {"/docs.html", "<p>docs</p>"},
                  {"/guide/index.html", "<p>guide</p>"},
                  {"/dir with space/a.json", "{\"a\":1}"}});
  return t;
}

// The body is a std::string and not a C string so that the font, which contains zero bytes, is
// compared in full.
struct InterfaceCase {
  const char* url;
  std::string body;
  const char* type;
};

// An unknown name still answers 200 with the page, which lets the interface handle addresses such
// as /workspace/abc itself. Query and fragment are dropped before the lookup, so
// index-DzjF1QqH.js?v=2#x finds the script.
TEST(InterfaceProtocol, ServesFilesAndFallsBackToThePage) {
  const std::vector<InterfaceCase> cases = {
      {"brinvel://localhost", kPage, "text/html"},
      {"brinvel://localhost/", kPage, "text/html"},
      {"brinvel://localhost/index.html", kPage, "text/html"},
      {"brinvel://localhost/?theme=warm-sand", kPage, "text/html"},
      {"brinvel://localhost/#/workspace/abc", kPage, "text/html"},
      {"brinvel://localhost/assets/index-DzjF1QqH.js", kScript, "text/javascript"},
      {"brinvel://localhost/assets/index-DzjF1QqH.js?v=2#x", kScript, "text/javascript"},
      {"brinvel://localhost/assets/index-CnCsQKhV.css", "body{margin:0}", "text/css"},
      {"brinvel://localhost/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", kTtf, "application/font-sfnt"},
      {"brinvel://localhost/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
      // a name without a file: the page (its bytes say HTML whatever the name)
      {"brinvel://localhost/workspace/abc", kPage, "text/html"},
      {"brinvel://localhost/settings", kPage, "text/html"},
      {"brinvel://localhost/missing.js", kPage, "text/html"},
      // fallbacks to NAME.html and NAME/index.html, and one trailing slash removed
      {"brinvel://localhost/docs", "<p>docs</p>", "text/html"},
      {"brinvel://localhost/guide/", "<p>guide</p>", "text/html"},
      // percent-decoding before the lookup
      {"brinvel://localhost/dir%20with%20space/a.json", "{\"a\":1}", "application/json"},
      // another scheme or host names no file: the page
      {"https://example.com/assets/index-DzjF1QqH.js", kPage, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = resolve_interface_request(c.url, table().files(), kAppOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    // The name is in lower case here and capitalised in a later test, so header lookup has to
    // ignore case. The empty fallback turns an absent header into a readable mismatch.
    EXPECT_EQ(r.header("content-type").value_or(""), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), kAppOrigin);
    EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
  }
}

TEST(InterfaceProtocol, LogsEachFallbackItTries) {
  std::vector<std::string> lines;
  // The sink writes into a local vector by reference, so it has to be removed before the test
  // returns. Only debug lines are kept, and the text is copied because it arrives as a view.
  int sink = log::add_sink([&](log::Level level, std::string_view, std::string_view m) {
    if (level == log::Level::Debug) lines.emplace_back(m);
  });
  auto r = resolve_interface_request("brinvel://localhost/settings", table().files(), kAppOrigin);
  log::remove_sink(sink);
  EXPECT_EQ(r.body, kPage);
  // The whole list is compared, so the order of the attempts is fixed too: settings.html, then
  // settings/index.html, then the page.
  EXPECT_EQ(lines, (std::vector<std::string>{"Asset `settings` not found; fallback to settings.html",
                                             "Asset `settings` not found; fallback to settings/index.html",
                                             "Asset `settings` not found; fallback to index.html"}));
}

TEST(InterfaceProtocol, TheProgramsOwnTableServesItsPage) {
  // Whatever interface is built in, the page is there and typed as HTML.
  auto r = resolve_interface_request("brinvel://localhost/", embedded_files(), kAppOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html");
  EXPECT_NE(r.body.find("id=\"root\""), std::string::npos);
}

// The bytes are a std::string because several signatures contain zero bytes and need an explicit
// length.
struct TypeCase {
  std::string bytes;
  const char* path;
  const char* type;
};

TEST(ContentType, SignaturesFirstThenTheEnding) {
  // Content beats the name where a signature matches: PDF bytes in /x.txt are application/pdf, and
  // HTML in /page.js is text/html. With no signature, an unlisted ending such as .md or no ending
  // at all falls back to text/html, and an empty body goes by its ending. In the MP4 case the
  // literal is split after \x18, because the f of ftyp is a hex digit and would otherwise be read
  // as part of the escape.
  const std::vector<TypeCase> cases = {
      {"\x89PNG\r\n\x1a\n....", "/a.bin", "image/png"},
      {"\x89PNG\r\n\x1a\n....", "/logo", "image/png"},
      {"\xFF\xD8\xFF\xE0", "/a.jpg", "image/jpeg"},
      {"GIF89a..", "/a.gif", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "/a.webp", "image/webp"},
      {"wOFF....", "/f.woff", "application/font-woff"},
      {"wOF2....", "/f.woff2", "application/font-woff"},
      {std::string("\0\1\0\0\0\x10", 6), "/f.ttf", "application/font-sfnt"},
      {"OTTO....", "/f.otf", "application/font-sfnt"},
      {"%PDF-1.7", "/x.txt", "application/pdf"},
      {std::string("\0\0\0\x18" "ftypmp42", 12), "/v", "video/mp4"},
      {"  <!DOCTYPE html><html>", "/page.js", "text/html"},
      {"<html>", "/x", "text/html"},
      // an SVG is never sniffed, whatever it starts with
      {"<html>", "/vite.svg", "image/svg+xml"},
      {"\x89PNG\r\n\x1a\n", "/odd.svg", "image/svg+xml"},
      // no signature: the ending decides
      {"body{}", "/a.css", "text/css"},
      {"a,b", "/a.csv", "text/csv"},
      {"x", "/a.html", "text/html"},
      {"x", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"let a", "/a.js", "text/javascript"},
      {"let a", "/a.mjs", "text/javascript"},
      {"{}", "/a.json", "application/json"},
      {"{}", "/a.jsonld", "application/ld+json"},
      {"....", "/a.mp4", "video/mp4"},
      {"....", "/a.bin", "application/octet-stream"},
      {"....", "/a.rtf", "application/rtf"},
      {"hello", "/a.txt", "text/plain"},
      {"hello", "/a.md", "text/html"},
      {"hello", "/noext", "text/html"},
      {"", "/empty.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.bytes, c.path), c.type);
  }
}

// Path, query and fragment are cut off while a port is kept. An address without a host, such as
// about:blank, has no origin and gives the empty string.
TEST(Origin, OfPageAddresses) {
  EXPECT_EQ(origin_of("brinvel://localhost/index.html#/x"), "brinvel://localhost");
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/a?b"), "http://127.0.0.1:8080");
  EXPECT_EQ(origin_of("https://example.com"), "https://example.com");
  EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace
}  // namespace brinvel::context
