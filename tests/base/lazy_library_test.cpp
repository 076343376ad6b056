/*
 * Checks loading shared libraries at run time: looking up a function either fills a typed pointer
 * or leaves a reason that can be shown as text. The first two tests drive the loader directly with
 * the C library and a library name that does not exist. The last goes through the Argon2 table
 * built for lazy use and calls the functions it hands back.
 */
#include "base/lazy_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/argon2_lazy.h"

namespace brinvel {
namespace {

using Strlen = std::size_t (*)(const char*);

TEST(LazyLibrary, SaysWhichLibraryOrFunctionIsMissing) {
  struct Case {
    const char* soname;
    const char* function;
    bool found;
    std::string why_starts;
  };
  const Case cases[] = {
      {"libc.so.6", "strlen", true, ""},
      {"libc.so.6", "brinvel_no_such_function", false,
       "the C library could not be loaded: it has no brinvel_no_such_function"},
      {"libbrinvel-no-such-library.so.9", "strlen", false,
       "the C library could not be loaded: libbrinvel-no-such-library.so.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.soname) + " " + c.function);
    LazyLibrary lib(c.soname, "the C library");
    Strlen fn = nullptr;
    EXPECT_EQ(lib.take(c.function, fn), c.found);
    EXPECT_EQ(fn != nullptr, c.found);
    if (c.found) {
      EXPECT_FALSE(lib.why().has_value());
      // Calling through the pointer shows it is the real function: five letters, a space and one
      // more letter give 7.
      EXPECT_EQ(fn("seven c"), 7u);
    } else {
      ASSERT_TRUE(lib.why().has_value());
      // Only the opening is compared, so text after the expected part does not matter.
      EXPECT_EQ(lib.why()->shown(words_for_test()).substr(0, c.why_starts.size()), c.why_starts);
    }
  }
}

TEST(LazyLibrary, KeepsTheFirstReason) {
  LazyLibrary lib("libc.so.6", "the C library");
  Strlen fn = nullptr;
  EXPECT_FALSE(lib.take("brinvel_first_missing", fn));
  EXPECT_FALSE(lib.take("brinvel_second_missing", fn));
  // A later success still fills the pointer but does not clear the reason recorded by the first
  // failure.
  EXPECT_TRUE(lib.take("strlen", fn));
  ASSERT_TRUE(lib.why().has_value());
  EXPECT_EQ(lib.why()->shown(words_for_test()), "the C library could not be loaded: it has no brinvel_first_missing");
}

TEST(LazyLibrary, Argon2LoadsOnFirstUseAndDerivesTheKnownKey) {
  std::optional<FailureText> why;
  const auto* argon2 = argon2_lazy::api(&why);
  // The streamed text is evaluated only when the assertion fails, so the reason is read only after
  // a null result.
  ASSERT_NE(argon2, nullptr) << why->shown(words_for_test());
  // The reference implementation's Argon2id (v1.3) vector: 2 passes, 64 MiB, 1 lane.
  unsigned char out[32];
  const char password[] = "password";
  const char salt[] = "somesalt";
  // Memory is counted in KiB: 1 << 16 is 65536 KiB, the 64 MiB above. strlen leaves out the
  // terminating NUL, which would change the hash.
  ASSERT_EQ(argon2->hash(2, 1 << 16, 1, password, std::strlen(password), salt, std::strlen(salt), out, sizeof out,
                         nullptr, 0, Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  const unsigned char expected[32] = {0x09, 0x31, 0x61, 0x15, 0xd5, 0xcf, 0x24, 0xed, 0x5a, 0x15, 0xa3,
                                      0x1a, 0x3b, 0xa3, 0x26, 0xe5, 0xcf, 0x32, 0xed, 0xc2, 0x47, 0x02,
                                      0x98, 0x7c, 0x02, 0xb6, 0x56, 0x6f, 0x61, 0x91, 0x3c, 0xf7};
  EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
  EXPECT_STREQ(argon2->error_message(ARGON2_SALT_TOO_SHORT), "Salt is too short");
}

}  // namespace
}  // namespace brinvel
