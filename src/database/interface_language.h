#pragma once
// The language of the interface a person reads, as the back end knows it: the
// window stores its choice under one setting at start and on every change.
// Documents made for that person (exports, reports) and instructions whose
// answer that person reads (a drafted commit message) follow it. Texts the
// back end answers to its callers keep their own words: the interface puts
// those into its language itself.
#include <string_view>

#include "database/database.h"
#include "database/setting.h"

namespace brinvel::db {

enum class Language { Chinese, English };

// The setting the window writes: "en" or "zh-CN" (the app's module lists it).
inline constexpr Setting<std::string> kInterfaceLanguageSetting{"app.language", "app", SettingTravel::Shareable};

// "en", "en-US", "EN_gb" give English; anything else (Chinese variants, an
// empty or unknown tag) the program's first language, Chinese.
Language language_of_tag(std::string_view tag);

// The stored choice; Chinese when there is none or it cannot be read.
Language interface_language(const Database& db);

// The same choice with the text for each: the one place a pair is picked.
inline const char* in_language(Language l, const char* zh, const char* en) {
  return l == Language::English ? en : zh;
}

}  // namespace brinvel::db
