#include "bootstrap/session_setup.h"

#include <QDir>

#include "bootstrap/startup_state.h"
#include "memdir/data/secret_scanner.h"
#include "services/app_update/app_update_service.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_cost_store.h"
#include "utils/file_tools_sandbox.h"
#include "utils/git.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl {
namespace {
bool g_crashChecked = false;
}  // namespace

void markCleanExit() { Preferences::instance().setBool(QStringLiteral("cr_last_clean_exit"), true); }

void resetCrashCheckForTesting() { g_crashChecked = false; }

namespace {

QCoro::Task<void> setupSteps(SetupArgs args) {
    // 1. The cost of the conversation that was current until now.
    const std::shared_ptr<SessionCostAccumulator> previousCost = startup::currentCost();
    const std::optional<QString> previousUser = startup::userId();
    const std::optional<QString> previousSession = startup::rawSessionId();
    if (previousCost && previousUser && previousSession && !previousSession->isEmpty()) {
        try {
            auto save = saveSessionCost(*previousCost, *previousSession, *previousUser);
            co_await std::move(save);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[setup] saving the previous session's cost failed: ") + QString::fromUtf8(e.what()));
        }
    }
    // 2. The new conversation is current.
    startup::setUserId(args.userId);
    startup::setSessionId(args.sessionId);
    startup::setCurrentCost(args.cost);
    // 3. Its stored cost.
    if (args.cost && args.reloadCost) {
        // What was spent for the conversation before its file was read (a call made for it
        // while it was not open) is added to the stored totals, not dropped.
        const SessionCostAccumulator spent = *args.cost;
        args.cost->reset();
        if (args.userId) {
            auto read = readSessionCost(args.sessionId, *args.userId);
            if (const auto stored = co_await std::move(read)) args.cost->restoreFrom(*stored);
        }
        args.cost->add(spent);
    }
    // 5. Crash check, then the markers of this session.
    if (!g_crashChecked) {
        g_crashChecked = true;
        auto &prefs = Preferences::instance();
        const std::optional<bool> clean = prefs.getBool(QStringLiteral("cr_last_clean_exit"));
        const std::optional<QString> last = startup::getLastSessionId();
        // The markers are the device's, not the user's: another user's conversation that did
        // not end cleanly is none of this user's to reopen.
        const std::optional<QString> lastUser = startup::getLastUserId();
        const bool sameUser = !lastUser || lastUser->isEmpty() || lastUser == args.userId;
        if (clean == false && last && !last->isEmpty() && sameUser && args.onCrashDetected) args.onCrashDetected(*last);
    }
    startup::markSessionStart(args.sessionId, args.userId);
    // 4, 6–9. Internal hooks, the file-change callback, the hooks snapshot and its watch paths,
    // the transcript path, the SessionStart hooks (not awaited).
    SessionHooksSetup hooks;
    hooks.sessionId = args.sessionId;
    hooks.dispatcher = args.hookDispatcher;
    hooks.source = args.source;
    hooks.hooksSettings = args.hooks;
    hooks.projectRoot = startup::projectRoot();
    // Assistant output and file contents are checked by the same credential detector.
    hooks.secretScan = secretRuleIdsIn;
    if (args.userId && !args.userId->isEmpty() && !args.projectId.isEmpty())
        hooks.transcriptPath = QDir(FileToolsSandbox::projectSessionsPath(*args.userId, args.projectId)).filePath(args.sessionId + QStringLiteral(".jsonl"));
    setupSessionHooks(hooks);
    // 10. The project root follows the git root of the current directory.
    if (const auto root = findGitRoot(QDir::currentPath())) startup::setProjectRoot(*root);
    // 11. The running version counts as seen; the notes themselves are the about page's business.
    checkForReleaseNotes(Preferences::instance());
}

}  // namespace

QCoro::Task<void> setup(SetupArgs args) {
    // The first turn may be sent while this still runs: from here on it waits for the
    // SessionStart hooks that step 9 starts, and is let go when set-up fails before that.
    expectSessionStartHooks(args.sessionId);
    try {
        auto steps = setupSteps(args);
        co_await std::move(steps);
    } catch (...) {
        settleSessionStartHooks(args.sessionId);
        throw;
    }
}

}  // namespace tl
