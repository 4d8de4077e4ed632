// The benchmarks' entry point: a Qt application object first, so that sockets, timers and
// coroutines have an event loop (and the interface benchmarks a window system, offscreen unless
// one is chosen), then Google Benchmark's own flags and run.
#include <benchmark/benchmark.h>

#include <QApplication>

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
