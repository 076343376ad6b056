#pragma once
// Local files handed to a page: its file inputs listed; files pasted or
// dropped onto an element, or set on a file input, as File objects built in
// the page from base64; or given to the file chooser a click opens, which
// the engine answers with their paths. Only the files the caller named are
// read, and no more than 24 MiB of them together.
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
// How long a click may take to open the file chooser.
inline constexpr std::uint64_t kChooserWaitMs = 5000;
// How long after a click its page may still open file choosers that take
// the files: one opened from the first one's change event, or from a timer
// the click set (the engine carries a click's gesture through timers for a
// second).
inline constexpr std::uint64_t kClickGestureMs = 1000;

R<Json> browser_upload_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                            const std::vector<std::string>& files);
// Clicks the element and waits up to kChooserWaitMs for the file chooser the
// click opens (the engine's own, wherever the input is) to take the files;
// every further chooser the page opens within kClickGestureMs of the click
// takes them too, and the answer lists each (`choosers`).
R<Json> browser_upload_by_click_body(shell::AppHandle& app, const std::string& label, const std::string& click_selector,
                                     const std::vector<std::string>& files);
// What the shell tells of a file chooser it answered.
void note_file_chooser(const shell::FileChooserNotice& notice);

}  // namespace brinvel::browser
