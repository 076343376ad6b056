#pragma once
// The folder of the benchmarks' sources (their corpus generator and
// reference scripts). Its path is compiled into one small file of its own,
// so the benchmarks themselves compile alike in every checkout and the
// compiler cache serves them in a fresh clone.
const char* bench_source_dir();
#define BRINVEL_BENCH_SOURCE_DIR bench_source_dir()
