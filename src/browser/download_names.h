#pragma once
// The name a download is saved under, from what a server or a page said:
// one cleaned base name, never a path, "." or "..", and never empty (the
// default "download.bin" stands in). Pure text work, apart from the folder.
#include <optional>
#include <string>
#include <string_view>

namespace brinvel::browser {

std::string sanitize_download_file_name(std::string_view name);
std::string download_name_from_url(std::string_view url);
// The cleaned file name a Content-Disposition value gives; none when it names none.
std::optional<std::string> content_disposition_name(std::string_view value);
// The cleaned name of a download a page started: the engine's proposed name
// when it has one, else the address's.
std::string download_file_name_for(std::string_view proposed, std::string_view url);

}  // namespace brinvel::browser
