#pragma once
// Local files handed to a page: its file inputs listed, and files pasted or
// dropped onto an element as File objects built in the page from base64.
// Only the files the caller named are read, and no more than 24 MiB of them
// together. Setting an input's files or answering a file chooser needs a
// DevTools endpoint, which this engine lacks: those tools check their files
// and then say so.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

inline constexpr std::uint64_t kPasteLimit = 25165824;

std::string upload_mime_type(std::string_view file_name);

R<Json> browser_find_file_inputs_body(shell::AppHandle& app, const std::string& label);
R<Json> browser_paste_file_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                                const std::vector<std::string>& files, const std::optional<std::string>& mode);
R<Json> browser_upload_body(const std::string& label, const std::vector<std::string>& files);

}  // namespace brinvel::browser
