// Byte encodings, digests and random ids against published vectors.
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/uuid.h"

namespace brinvel {
namespace {

// RFC 4648, section 10, plus bytes that use the two last symbols of each alphabet.
struct Vector {
  std::string bytes, base64, base64url;
};
// The lengths cover every remainder modulo 3, hence two, one or no padding signs. The bytes fb ff
// bf split into the six-bit values 62, 63, 62, 63, which differ between the alphabets. The last
// entry passes its length because a plain literal would stop at the zero byte.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\0\x01\xfe", 3), "AAH+", "AAH-"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(encoding::base64_encode(v.bytes), v.base64);
    auto strict = encoding::base64_decode(v.base64);
    ASSERT_TRUE(strict.ok()) << v.base64 << ": " << strict.error().text().shown(words_for_test());
    EXPECT_EQ(*strict, v.bytes);
    EXPECT_EQ(encoding::base64_decode_relaxed(v.base64), v.bytes) << v.base64;
    EXPECT_EQ(encoding::base64url_encode(v.bytes), v.base64url);
    EXPECT_EQ(encoding::base64url_decode(v.base64url), v.bytes) << v.base64url;
  }
}

TEST(Base64, StrictDecodingNamesTheFault) {
  // Length is checked first: "Zm9v Zg==" reports its 9 characters, not the space. A last symbol is
  // refused when its unused bits are set: in "Zh==" h is 33 (100001), whose low four bits must be
  // zero, as they are in g (100000).
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Zm9", "Invalid input length 3"},
      {"Zm9v!A==", "Invalid byte 33, offset 4"},
      {"Z===", "Invalid byte 61, offset 1"},
      {"Zm==Zm9v", "Invalid byte 61, offset 2"},
      {"Zh==", "Invalid last symbol, offset 1"},
      {"Zm9=", "Invalid last symbol, offset 2"},
      {"Zm9v Zg==", "Invalid input length 9"},
  };
  for (const auto& c : cases) {
    auto r = encoding::base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.error) << c.text;
  }
}

TEST(Base64, RelaxedDecodingTakesMissingPaddingButNotGarbage) {
  EXPECT_EQ(encoding::base64_decode_relaxed("Zm9vYg"), "foob");
  EXPECT_EQ(encoding::base64url_decode("Zm9vYg=="), "foob");
  // Relaxed covers absent padding only: a lone symbol holds just six bits, "Zm=" is half padded,
  // and "-_-_" belongs to the other alphabet.
  for (const char* bad : {"Z", "Zm9vY", "Zh", "Zm9v!", "Zm=", "-_-_"})
    EXPECT_EQ(encoding::base64_decode_relaxed(bad), std::nullopt) << bad;
  for (const char* bad : {"Z", "+/+/", "Zh", "Zm9v.Zg"}) EXPECT_EQ(encoding::base64url_decode(bad), std::nullopt) << bad;
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(encoding::hex_encode(""), "");
  EXPECT_EQ(encoding::hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // The third input has 56 bytes; with the nine or more bytes of padding and length it no longer
  // fits one 64-byte block, so it exercises a second one.
  for (const auto& c : cases) {
    EXPECT_EQ(hash::sha256_hex(c.in), c.hex) << c.in;
    auto d = hash::sha256(c.in);
    EXPECT_EQ(encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.hex);
  }
}

TEST(Uuid, VersionFourLayoutAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid::new_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      // Hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                             // version
    // The variant fixes the top two bits of this digit to 10, leaving 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    // insert reports false in second when the id is already in the set.
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace brinvel
