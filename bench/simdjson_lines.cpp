// The reference of the token statistics' benchmark (token_stats_vs_simdjson.py):
// every line of every ".jsonl" file below the folders given, parsed and
// validated by simdjson's DOM parser, the files spread over as many threads
// as the program's own scan uses (one per core the process may run on).
//   build/bench/bench_simdjson_lines DIR...
// Prints the files, lines, lines that parse and bytes read.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace stdfs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR...\n", argv[0]);
    return 2;
  }
  std::vector<stdfs::path> files;
  for (int i = 1; i < argc; ++i)
    for (auto& e : stdfs::recursive_directory_iterator(argv[i]))
      if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> lines{0}, valid{0}, bytes{0};
  std::vector<std::thread> threads;
  // One thread per core this process may run on (its affinity mask, as the
  // program's scan counts them): pinned to two cores, two threads.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const unsigned n = ::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0
                         ? static_cast<unsigned>(CPU_COUNT(&cores))
                         : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&] {
      simdjson::dom::parser parser;
      std::vector<char> buf;
      unsigned long long my_lines = 0, my_valid = 0, my_bytes = 0;
      for (size_t i; (i = next++) < files.size();) {
        int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        ::fstat(fd, &st);
        // The whole file, with the padding simdjson reads past a line's end.
        buf.resize(static_cast<size_t>(st.st_size) + simdjson::SIMDJSON_PADDING);
        size_t len = 0;
        for (ssize_t n; len < static_cast<size_t>(st.st_size) &&
                        (n = ::read(fd, buf.data() + len, static_cast<size_t>(st.st_size) - len)) > 0;)
          len += static_cast<size_t>(n);
        ::close(fd);
        std::memset(buf.data() + len, 0, simdjson::SIMDJSON_PADDING);
        my_bytes += len;
        const char* p = buf.data();
        const char* end = p + len;
        while (p < end) {
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
          const char* line_end = nl ? nl : end;
          if (line_end > p) {
            ++my_lines;
            auto doc = parser.parse(p, static_cast<size_t>(line_end - p), false);
            if (!doc.error()) ++my_valid;
          }
          p = line_end + 1;
        }
      }
      lines += my_lines;
      valid += my_valid;
      bytes += my_bytes;
    });
  for (auto& t : threads) t.join();
  std::printf("{\"files\":%zu,\"lines\":%llu,\"valid\":%llu,\"bytes\":%llu}\n", files.size(), lines.load(),
              valid.load(), bytes.load());
  return 0;
}
