/*
 * Runs the start-up steps in a fixed order, awaiting those that later ones may rely on and leaving
 * the backend preconnect and the feature flags to run detached. A flag shared by the process lets
 * the sequence start once, while a Qt message filter stays installed and hands what it keeps to
 * the handler before it. An exception from an awaited step leaves init() and skips the rest.
 */
#include "entrypoints/app_init.h"

#include <QLocale>

#include "bootstrap/startup_state.h"
#include "feature_flags.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {
namespace {
bool g_initDone = false;
QtMessageHandler g_previousHandler = nullptr;

void filteringMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (shouldDropDebugMessage(message)) return;
    if (g_previousHandler) g_previousHandler(type, context, message);
}

// Started and not awaited: its failures stay inside it.
QCoro::Task<void> runDetached(InitSeams::Step step) {
    // The step is a by-value parameter, so the coroutine frame keeps its captures alive after the
    // caller moves on.
    try {
        co_await step();
    } catch (...) {
    }
}
}  // namespace

// Clears the flag alone; the message filter and its saved predecessor stay in place.
void resetInitForTesting() { g_initDone = false; }

bool shouldDropDebugMessage(const QString &message) {
    return message.contains(QStringLiteral("Access token is expired and refreshing failed"));
}

QCoro::Task<void> init(InitSeams seams) {
    if (g_initDone) co_return;
    // Set before the first await, so a call made while this one is suspended, or after it threw,
    // returns at once.
    g_initDone = true;

    startup::profileCheckpoint(QStringLiteral("init_start"));
    // Installed once per process: a second init (tests reset it) must not chain the filter to itself.
    if (const QtMessageHandler previous = qInstallMessageHandler(filteringMessageHandler); previous != filteringMessageHandler)
        g_previousHandler = previous;
    logLine(QStringLiteral("[init] start"));

    auto warming = FileToolsSandbox::warmAppDataRoot();
    const QString root = co_await std::move(warming);
    // Needs the resolved root, so the lines logged above come before this file is set.
    setLogFile(FsPaths::join(root, QStringLiteral("logs/tolvane.log")));
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));

    if (seams.ensureImageCache) co_await seams.ensureImageCache();
    if (seams.ensurePreferenceStores) co_await seams.ensurePreferenceStores();
    if (seams.initWorkEnvironment) co_await seams.initWorkEnvironment();
    if (seams.initBackendClient) co_await seams.initBackendClient();

    startup::profileCheckpoint(QStringLiteral("supabase_ready"));
    logLine(QStringLiteral("[init] supabase initialized"));

    if (seams.preconnectBackend) runDetached(seams.preconnectBackend);
    runDetached([]() -> QCoro::Task<void> { co_await loadFeatureFlags(); });
    startup::setupGracefulShutdown();
    if (seams.initBuiltinInternalHooks) seams.initBuiltinInternalHooks();
    if (seams.ensureRipgrep) co_await seams.ensureRipgrep();

    startup::profileCheckpoint(QStringLiteral("init_complete"));
    logLine(QStringLiteral("[init] complete"));
    for (const auto &checkpoint : startup::profileReport())
        logLine(QStringLiteral("[init]   checkpoint %1: %2ms").arg(checkpoint.name).arg(checkpoint.elapsedMs));
}

}  // namespace tl
