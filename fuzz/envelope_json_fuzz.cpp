// libFuzzer target for the password envelope of a sync file: any text is no
// envelope (and comes back unchanged), an envelope that asks for its password,
// or one whose reading fails with an invalid-input record or gives a salt, a
// 12-byte nonce and a ciphertext. The key derivation is left out (it is the
// library's, and slow by design); the opening runs under a fixed key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "database/envelope.h"
#include "database/secrets.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool envelope = db::is_sync_envelope(text);
  auto unopened = db::decrypt_sync_envelope(text, std::nullopt);
  if (envelope) {
    if (unopened.ok() || unopened.error().code != "NEED_PASSWORD") std::abort();
  } else if (!unopened.ok() || unopened.value() != text) {
    std::abort();
  }
  auto sealed = db::read_sync_envelope(text);
  if (!sealed.ok()) {
    if (sealed.error().code != "INVALID_INPUT") std::abort();
    return 0;
  }
  if (!envelope || sealed->nonce.size() != db::kNonceLen) std::abort();
  static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  (void)db::aes_gcm_open(key, reinterpret_cast<const unsigned char*>(sealed->nonce.data()), sealed->ciphertext);
  return 0;
}
