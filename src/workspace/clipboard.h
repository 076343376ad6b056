#pragma once
// The system clipboard for the interface: text reads and writes, an image
// read handed over as a private PNG file, and a PNG file put on the
// clipboard. The desktop's clipboard is a service the window shell registers
// (ClipboardService); without a window a memory stand-in takes its place.
// Every attempt holds one process-wide lock; an occupied clipboard is tried
// again with short pauses until the operation's time budget runs out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::workspace {

// 8-bit RGBA, rows top to bottom without padding.
struct RgbaImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string pixels;
};

struct ClipboardFailure {
  enum Kind { Unavailable, Occupied, Other } kind = Other;
  FailureText message = "";
};
template <class T>
using ClipResult = Result<T, ClipboardFailure>;

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual ClipResult<std::string> read_text() = 0;
  virtual ClipResult<Unit> set_text(const std::string& text) = 0;
  virtual ClipResult<RgbaImage> read_image() = 0;
  virtual ClipResult<Unit> set_image(const RgbaImage& image) = 0;
};

// What a program without a desktop clipboard uses: the last text or image
// set, held in memory.
class MemoryClipboard : public ClipboardService {
 public:
  ClipResult<std::string> read_text() override;
  ClipResult<Unit> set_text(const std::string& text) override;
  ClipResult<RgbaImage> read_image() override;
  ClipResult<Unit> set_image(const RgbaImage& image) override;

 private:
  std::mutex mu_;
  std::variant<std::monostate, std::string, RgbaImage> content_;
};


inline constexpr std::uint64_t kRawImageLimit = 134217728;
inline constexpr std::uint64_t kEncodedImageLimit = 20971520;

// `label` names the command in the log line of a failed read.
std::string read_clipboard_text(ClipboardService& c, const char* label);
Status<> write_clipboard_text(ClipboardService& c, const std::string& text);
// {"status": "data", "path"} | {"status": "busy"} | {"status": "failed", "error"} | {"status": "format_unavailable"}
Json read_clipboard_image(ClipboardService& c, const std::filesystem::path& dir);
Status<> write_clipboard_image_from_path(ClipboardService& c, const std::string& path);

// PNG helpers shared by the bodies (libpng): an RGBA image to a file, and a
// file to RGBA with the normalisation the write applies.
// The file is created new (an existing one is refused and left alone); a
// failure after that removes it.
Status<> encode_png_file(const RgbaImage& image, const std::filesystem::path& file);
Result<RgbaImage> decode_png_file(const std::string& path);

}  // namespace brinvel::workspace
