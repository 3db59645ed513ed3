// The entry point of every benchmark: Google Benchmark's own, except that a run is short unless
// --benchmark_min_time says otherwise (a quick run is the common case: checking that a change did
// not make a path slower).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

char kShortRunFlag[] = "--benchmark_min_time=0.05";

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    bool minTimeGiven = false;
    for (char* arg : args)
        minTimeGiven = minTimeGiven || std::strncmp(arg, "--benchmark_min_time", 20) == 0;
    if (!minTimeGiven)
        args.insert(args.begin() + 1, kShortRunFlag);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
