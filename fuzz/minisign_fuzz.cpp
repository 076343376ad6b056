// libFuzzer target for minisign public keys and signatures as the update
// feed and the settings carry them: the input, cut at its first two NUL
// bytes, is a key file, a signature file and the signed data. Each reads or
// is refused with a reason; a key and signature that read are verified
// against the data, and the verdict holds when the data changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/minisign.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto a = input.find('\0');
  auto key_text = input.substr(0, a);
  std::string_view sig_text, signed_data;
  if (a != std::string_view::npos) {
    auto rest = input.substr(a + 1);
    auto b = rest.find('\0');
    sig_text = rest.substr(0, b);
    if (b != std::string_view::npos) signed_data = rest.substr(b + 1);
  }
  auto key = updates::parse_minisign_public_key(key_text);
  if (!key.ok() && key.error().text().shown(words_for_test()).empty()) std::abort();
  auto sig = updates::parse_minisign_signature(sig_text);
  if (!sig.ok() && sig.error().text().shown(words_for_test()).empty()) std::abort();
  if (key.ok()) {
    if (updates::minisign_key_id_text(key.value().key_id).size() != 16) std::abort();
    // The signature's own text read as a key, and the key's as a signature: each is refused or read, never more.
    (void)updates::parse_minisign_public_key(sig_text);
    (void)updates::parse_minisign_signature(key_text);
  }
  if (key.ok() && sig.ok()) {
    auto verdict = updates::verify_minisign(key.value(), sig.value(), signed_data);
    if (verdict.ok()) {
      // A verified signature covers exactly these bytes.
      std::string changed(signed_data);
      changed.push_back('x');
      if (updates::verify_minisign(key.value(), sig.value(), changed).ok()) std::abort();
    }
  }
  return 0;
}
