/*
 * Reduces the stored interface tag to one of two languages by its leading letters.
 */
#include "database/interface_language.h"

#include <string>

#include "database/settings.h"

namespace brinvel::db {

Language language_of_tag(std::string_view tag) {
  if (tag.size() < 2) return Language::Chinese;
  // Setting bit 0x20 lowers an ASCII letter: 'E' (0x45) becomes 'e' (0x65).
  const char a = static_cast<char>(tag[0] | 0x20), b = static_cast<char>(tag[1] | 0x20);
  // Keeps longer codes such as "eng" from passing as English.
  const bool exact = tag.size() == 2 || tag[2] == '-' || tag[2] == '_';
  return a == 'e' && b == 'n' && exact ? Language::English : Language::Chinese;
}

Language interface_language(const Database& db) {
  auto stored = read_setting(db.read_conn, kInterfaceLanguageSetting);
  if (!stored.ok() || !*stored) return Language::Chinese;
  return language_of_tag(**stored);
}

}  // namespace brinvel::db
