#pragma once
// The image types the previews show, by file extension: one table for the
// local files and the files of remote hosts.
#include <optional>
#include <string>
#include <string_view>

namespace brinvel::image_types {

// The MIME type of an image extension (compared in ASCII lower case), none for others.
std::optional<std::string> mime_for_extension(std::string_view ext);

}  // namespace brinvel::image_types
