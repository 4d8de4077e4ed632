// The benchmarks' entry point: a Qt application object first, so that sockets, timers and
// coroutines have an event loop, then Google Benchmark's own flags and run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
