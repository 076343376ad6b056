/*
 * Maps an image file extension to its MIME type through a fixed table searched in order.
 */
#include "base/image_types.h"

#include <array>
#include <utility>

#include "base/casefold.h"

namespace brinvel::image_types {

std::optional<std::string> mime_for_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
  }};
  // The keys are lower case without a dot, so "PNG" matches as "png", while ".png" or an empty
  // extension gets nullopt.
  const std::string lower = text::fold_ascii(ext);
  for (const auto& [e, mime] : kTypes)
    if (lower == e) return std::string(mime);
  return std::nullopt;
}

}  // namespace brinvel::image_types
