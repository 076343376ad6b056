// Local storage: opening and migrating a new sessions.db, settings writes and
// reads on the real file, and sealing/opening throughput.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/env.h"
#include "database/database.h"
#include "database/envelope.h"
#include "database/secrets.h"
#include "database/setting_catalogue.h"
#include "database/settings.h"
#include "database/setting_rows.h"

using namespace brinvel;
namespace stdfs = std::filesystem;

namespace {

// Times the local store in layers: opening new database files, 10,000 settings written or read per
// iteration, and sealing or opening text in memory. Each benchmark that touches a database works
// in its own temporary directory and removes it after the timed loop. The settings benchmarks call
// installed() before they open a database, so the master key is set up ahead of any sealed value.
stdfs::path make_temp_dir() {
  auto tmpl = (env::temp_dir() / "brinvel-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data());
}

struct Installed {
  stdfs::path dir = make_temp_dir();
  Installed() { (void)db::install_master_key(dir); }
  ~Installed() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};
Installed& installed() {
  // Built on the first call and shared by later ones, so the key is installed once per process and
  // its directory goes at exit.
  static Installed i;
  return i;
}

void BM_OpenAndMigrateNewDatabase(benchmark::State& state) {
  auto dir = make_temp_dir();
  int n = 0;
  for (auto _ : state) {
    // A new name each time (sessions-0.db, sessions-1.db), since reopening a file would skip the
    // migration being timed.
    auto path = dir / ("sessions-" + std::to_string(n++) + ".db");
    auto db = db::Database::open(path.string());
    if (!db.ok()) state.SkipWithError(db.error().text().shown(words_for_test()).c_str());
    benchmark::DoNotOptimize(db);
  }
  stdfs::remove_all(dir);
}
BENCHMARK(BM_OpenAndMigrateNewDatabase)->Unit(benchmark::kMillisecond);

void BM_Settings10kWrites(benchmark::State& state) {
  installed();
  auto dir = make_temp_dir();
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  bool sensitive = state.range(0) != 0;
  const auto sealed = db::sealed_setting_keys();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      // Plain keys are all distinct, while sealed keys repeat: with 4 of them, i = 5 would use
      // sealed[1] again.
      auto key = sensitive ? std::string(sealed[i % sealed.size()]) : "bench.key" + std::to_string(i);
      auto s = db::store_setting(db, key, "value-" + std::to_string(i));
      if (!s.ok()) state.SkipWithError(s.error().text().shown(words_for_test()).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  stdfs::remove_all(dir);
}
// One iteration only: a second would write the same keys again instead of adding new ones.
BENCHMARK(BM_Settings10kWrites)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Settings10kReads(benchmark::State& state) {
  installed();
  auto dir = make_temp_dir();
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  {
    // The block's end releases the connection before the calls below use the database.
    auto g = db::lock_conn(db.conn).value();
    (void)g->exec("BEGIN");
    // One transaction for all rows spares a commit per insert; this filling is not timed.
    for (int i = 0; i < 10000; ++i)
      (void)g->execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", "bench.key" + std::to_string(i), "v");
    (void)g->exec("COMMIT");
  }
  (void)db::store_setting(db, "asr.apiKey", "sk-bench");
  bool sensitive = state.range(0) != 0;
  const auto sealed = db::sealed_setting_keys();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      // The sealed case reads one key 10,000 times; the plain case reads each key once.
      auto v = db::get_setting(db.conn, sensitive ? std::string("asr.apiKey") : "bench.key" + std::to_string(i));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_Settings10kReads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadAllSettings10k(benchmark::State& state) {
  installed();
  auto dir = make_temp_dir();
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  {
    auto g = db::lock_conn(db.conn).value();
    (void)g->exec("BEGIN");
    for (int i = 0; i < 10000; ++i)
      (void)g->execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", "bench.key" + std::to_string(i), "v");
    (void)g->exec("COMMIT");
  }
  // The rows were committed through db.conn before db.read_conn loads them.
  for (auto _ : state) benchmark::DoNotOptimize(db::load_all_settings(db.read_conn));
  stdfs::remove_all(dir);
}
BENCHMARK(BM_LoadAllSettings10k)->Unit(benchmark::kMillisecond);

void BM_Seal(benchmark::State& state) {
  db::MasterKey key;
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(db::encrypt_field_value(text, key));
  // Counts plain text bytes, not the sealed size: 1,000 iterations at 4096 give 4,096,000.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(32)->Arg(4096)->Arg(1 << 20);

void BM_Open(benchmark::State& state) {
  db::MasterKey key;
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  // Sealed once ahead of the loop, so only decryption is timed.
  auto sealed = db::encrypt_field_value(text, key).value();
  for (auto _ : state) benchmark::DoNotOptimize(db::decrypt_field_value(sealed, key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(32)->Arg(4096)->Arg(1 << 20);

void BM_EnvelopeSeal(benchmark::State& state) {
  std::string text(4096, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(db::encrypt_sync_envelope(text, "password"));
}
BENCHMARK(BM_EnvelopeSeal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
