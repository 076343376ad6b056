#pragma once
// Where the tests find the built programs and the source tree. The paths are
// compiled into one generated file of the build tree (test_paths.cpp), not
// into every test's command line: a test's object then does not depend on the
// folder of the checkout, and ccache can hand it to a build of a fresh clone.
// Every test file sees this header (the test programs force-include it).
namespace brinvel_test_paths {
const char* bin_dir();
const char* source_dir();
}  // namespace brinvel_test_paths

#define BRINVEL_BIN_DIR (::brinvel_test_paths::bin_dir())
#define BRINVEL_SOURCE_DIR (::brinvel_test_paths::source_dir())
