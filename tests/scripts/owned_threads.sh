#!/usr/bin/env bash
# Every thread of the program starts through the task owner
# (base/task_owner.h): long work through tasks::spawn, which joins it when it
# ends and at the exit within its own limit; a thread a holder keeps and
# joins as a tasks::Thread. tools/check_owned_threads.py fails on a thread
# started any other way.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the program's threads" >&2; exit 1; }
checker=("python3" "$SRC/tools/check_owned_threads.py")
cases=$(mktemp -d)
trap 'rm -rf "$cases"' EXIT
status=0

# The checker on made-up folders: each way of starting a thread outside the
# owner is found, held or not, and the owner's own ways, the types that start
# nothing and the words in comments and texts are left alone.
expect() {  # WANT(found|clean) NAME TEXT [FILE]
  local dir="$cases/$2"
  mkdir -p "$dir/base"
  printf '%s\n' "$3" >"$dir/${4:-a.cpp}"
  if "${checker[@]}" "$dir" >"$cases/out" 2>&1; then got=clean; else got=found; fi
  if [ "$got" != "$1" ]; then
    echo "FAIL: checker case $2: expected $1, got $got"; cat "$cases/out"; status=1
  fi
}
expect found detached 'void f() { std::thread([] { work(); }).detach(); }'
expect found detached-on-its-own-line 'void f() {
  std::thread([] {
    work();
  })
      .detach();
}'
expect found held-then-detached 'void f() { std::thread t([] {}); t.detach(); }'
expect found through-pointer 'void f(std::thread* t) { t->detach(); }'
expect found dropped-temporary 'void f() { if (x) { std::thread{[] {}}; } }'
expect found leaked 'void f() { auto* t = new std::thread([] {}); }'
expect found pthread 'void f() { pthread_t t; pthread_create(&t, nullptr, run, nullptr); pthread_detach(t); }'
expect found member-joined 'struct S { std::thread t_; void go() { t_ = std::thread([this] { run(); }); } ~S() { t_.join(); } };'
expect found local-joined 'void f() { std::thread reader([] {}); reader.join(); }'
expect found pool-of-threads 'void f() { std::vector<std::thread> pool; pool.emplace_back([] {}); }'
expect found jthread 'void f() { std::jthread t([] {}); }'
expect found spaced-name 'void f() { std :: thread t([] {}); }'
expect found async 'auto f() { return std::async(std::launch::async, [] { return 1; }); }'
expect found spaced-async 'auto f() { return std :: async([] { return 1; }); }'
expect found async-by-using 'using std::async; auto f() { return async(std::launch::async, [] { return 1; }); }'
expect found glib-thread 'void f() { g_thread_unref(g_thread_new("w", run, nullptr)); }'
expect found glib-try-thread 'void f() { GError* e = nullptr; g_thread_try_new("w", run, nullptr, &e); }'
expect found glib-pool 'void f() { auto* p = g_thread_pool_new(run, nullptr, 4, FALSE, nullptr); }'
expect found glib-task 'void f(GTask* t) { g_task_run_in_thread(t, run); }'
expect found c11-thread 'void f() { thrd_t t; thrd_create(&t, run, nullptr); }'
expect found boost-thread 'void f() { boost::thread t([] {}); t.join(); }'
# The names reached without `std::`, other spellings and other files.
expect found using-namespace 'using namespace std; void f() { thread t([] {}); t.join(); }'
expect found using-the-name 'using std::jthread; void f() { jthread t{[] {}}; }'
expect found namespace-alias 'namespace s = std; void f() { s::thread t([] {}); t.join(); }'
expect found async-with-template-arguments 'auto f() { return std::async<int (*)()>(g); }'
expect found bare-async 'using namespace std; auto f() { return async(g); }'
expect found line-continuation 'void f() { std::\
thread t(run); t.join(); }'
expect found after-digit-separators "void f() { long n = 1'000'000'000; std::thread([] {}).detach(); }"
expect found glib-old-thread 'void f() { g_thread_create(run, nullptr, TRUE, nullptr); }'
expect found gio-scheduler 'void f() { g_io_scheduler_push_job(job, nullptr, nullptr, 0, nullptr); }'
expect found clone-thread 'void f() { clone(run, stack, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND, nullptr); }'
for suffix in c inc inl ipp cxx hh hxx tcc; do
  expect found "a-$suffix-file" 'void f() { std::thread([] {}).detach(); }' "a.$suffix"
done
expect clean names-of-std-that-start-nothing 'using namespace std; void f() { this_thread::sleep_for(1ms); int thread = 0;
bool async = false; run_async(x); s.thread.join(); thread::id me; }'
expect clean owner-spawn 'void f() { tasks::spawn("x", tasks::kNoWait, [] { work(); }); }'
expect clean owned-thread 'struct S { tasks::Thread t_; void go() { t_ = tasks::Thread("loop", [this] { run(); }); } };
void g() { std::vector<tasks::Thread> pool; pool.emplace_back("probe", [] {}); }'
expect clean starts-nothing 'std::thread::id main_id; unsigned n = std::thread::hardware_concurrency();'
expect clean words-only '// a thread would be std::thread([]{}).detach() here
const char* k = "std::thread(x).detach()";'
# The owner's own file may let a task go past its limit.
mkdir -p "$cases/owner/base"
printf 'void g(std::thread& t) { t = std::thread([] {}); t.detach(); }\n' >"$cases/owner/base/task_owner.cpp"
"${checker[@]}" "$cases/owner" >"$cases/out" 2>&1 || { echo "FAIL: the owner's own detach was refused"; cat "$cases/out"; status=1; }

# The program itself.
if ! "${checker[@]}" "$SRC/src" >"$cases/out" 2>&1; then
  echo "FAIL: threads without an owner in src/:"; cat "$cases/out"; status=1
fi
[ $status -eq 0 ] && echo "every thread of src/ starts through the task owner"
exit $status
