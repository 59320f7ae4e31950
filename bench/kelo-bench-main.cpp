/* kelo-bench-main.cpp: runs every case, with the repetitions of all cases
 * shuffled together.
 *
 * Run one after the other, a case's repetitions all fall within a few
 * seconds, and its baseline's within another few seconds a while later. On
 * a shared machine, whatever else runs then moves the two apart, and the
 * ratio with them. Shuffled over the whole run, each median is taken from
 * moments spread over all of it, as is its baseline's. A flag given on the
 * command line still decides, since the last one read counts. */
#include <vector>

#include <benchmark/benchmark.h>

int
main(int argc, char **argv)
{
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char *> args{ argv[0], interleave };
  args.insert(args.end(), argv + 1, argv + argc);
  int count = (int)args.size();
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
