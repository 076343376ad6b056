// libFuzzer target for PuTTY private key files (format versions 2 and 3):
// any text is refused with a reason in the user's words or becomes an
// OpenSSH key text. A first byte of 1 makes the rest the parts of an
// unencrypted version-3 file that this target writes with a correct MAC
// (the empty passphrase's: anyone can make one), so the key blobs behind the
// MAC check are read too. Files are also read with a passphrase where that
// stays cheap (version 2's SHA-1 derivation; version 3's Argon2 may ask for a
// gigabyte, the file's own bound, which is not worth a fuzzing run).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "ssh/putty_key.h"

using namespace brinvel;

namespace {

void check(const std::string& content, const std::optional<std::string>& passphrase) {
  auto r = ssh::putty_key_to_openssh(content, passphrase);
  if (r.ok()) {
    if (r.value().rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0) != 0) std::abort();
    if (!ssh::is_putty_key(content)) std::abort();  // only a PuTTY file becomes a key
  } else if (r.error().text().shown(words_for_test()).empty()) {
    std::abort();
  }
}

std::string lines_of(const std::string& bytes, const char* label) {
  const std::string b64 = encoding::base64_encode(bytes);
  std::string out = std::string(label) + ": " + std::to_string((b64.size() + 63) / 64) + "\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out;
}

std::string framed(std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.append(s);
}

// Algorithm name, public blob and private blob cut from `parts` at two of its bytes' values.
std::string sealed_file(std::string_view parts) {
  static const char* const algorithms[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-dss"};
  if (parts.size() < 2) return {};
  const std::string algorithm = algorithms[static_cast<unsigned char>(parts[0]) % 4];
  const std::size_t cut = static_cast<unsigned char>(parts[1]) % (parts.size() - 1);
  const std::string pub(parts.substr(2, cut)), priv(parts.substr(std::min(parts.size(), 2 + cut)));
  const std::string mac_data =
      framed(algorithm) + framed("none") + framed("fuzz") + framed(pub) + framed(priv);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), "", 0, reinterpret_cast<const unsigned char*>(mac_data.data()), mac_data.size(), mac, &mac_size);
  return "PuTTY-User-Key-File-3: " + algorithm + "\nEncryption: none\nComment: fuzz\n" + lines_of(pub, "Public-Lines") +
         lines_of(priv, "Private-Lines") + "Private-MAC: " +
         encoding::hex_encode(std::string(reinterpret_cast<const char*>(mac), mac_size)) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 1) {
    const std::string file = sealed_file(std::string_view(input).substr(1));
    if (!file.empty()) check(file, std::nullopt);
    return 0;
  }
  (void)ssh::is_putty_key(input);
  check(input, std::nullopt);
  if (input.find("Argon2") == std::string::npos) check(input, std::string("secret"));
  return 0;
}
