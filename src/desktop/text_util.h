#pragma once
// Small text helpers the notification texts share: counting and cutting by
// characters (code points, so a Chinese title is cut where a reader counts),
// and replacing every occurrence.
#include <string>
#include <string_view>

namespace brinvel::desktop {

size_t char_count(std::string_view s);
// The first n characters; the whole text when it is not longer.
std::string first_chars(std::string_view s, size_t n);
// The first n characters and "…" when the text is longer; else the text.
std::string cut_with_ellipsis(std::string_view s, size_t n);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace brinvel::desktop
