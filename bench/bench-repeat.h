/* bench-repeat.h: how a case that runs through sockets and the scheduler
 * is measured. */
#pragma once

#include <benchmark/benchmark.h>

/* The rate of two threads or processes that take turns on a socket depends
 * on where the scheduler puts them, and on a shared machine it moves by a
 * fifth or more from one half-second run to the next. Such a case and its
 * baseline each run five times, and the median is the figure to compare;
 * "_cv" is the spread between the runs. */
inline void
kelo_bench_repeated(benchmark::internal::Benchmark *b)
{
  b->Repetitions(5)->ReportAggregatesOnly(true);
}
