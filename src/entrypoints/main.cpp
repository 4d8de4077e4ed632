// The program entry: what belongs to the process (the application object, its signals, the
// single-instance lock, the event loop) around the application's composition.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <exception>

#include <unistd.h>

#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/coding/web_engine.h"
#include "app/guarded_launcher.h"
#include "entrypoints/app_composition.h"
#include "entrypoints/single_instance.h"
#include "entrypoints/termination_signals.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/wait_for_task.h"

namespace {

// Start-up failed before the window exists (the local backend did not start, for example
// because another one holds its data folder): say why instead of ending without a word.
void showStartupFailure(const QString &reason) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("TolvaneEngine"), QStringLiteral("TolvaneEngine 无法启动"), QMessageBox::Ok);
    box.setInformativeText(reason);
    box.exec();
}

}  // namespace

int main(int argc, char *argv[]) {
    tl::prepareWebEngine();  // before the application object
    QApplication app(argc, argv);
    tl::releaseGraphicsEnvironment();
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));

    // SIGTERM, SIGINT and SIGHUP quit like the menu's quit. Before the event loop runs there is
    // nothing to save yet and a start-up step may be waiting: the backend is stopped and the
    // process ends at once.
    tl::TerminationSignals terminationSignals;
    bool eventLoopRunning = false;
    QPointer<tl::DesktopShell> desktop;
    QObject::connect(&terminationSignals, &tl::TerminationSignals::terminationRequested, &app,
                     [&eventLoopRunning, &desktop](int signalNumber) {
                         tl::logLine(QStringLiteral("[quit] signal %1").arg(signalNumber));
                         if (eventLoopRunning && desktop) {
                             tl::launchGuarded(desktop, desktop->quitApp());
                             return;
                         }
                         tl::shutdownBackend();
                         ::_exit(0);
                     });

    // One application per data folder: a second start shows the first one's window and ends.
    tl::SingleInstance instance(tl::FileToolsSandbox::warmAppDataRootSync());
    if (instance.claim() == tl::SingleInstance::Claim::heldByOther) {
        const qint64 holder = instance.holderPid();
        if (tl::waitForTask(instance.askHolderToShow())) {
            tl::logLine(QStringLiteral("[init] TolvaneEngine already runs for this data folder (process %1); its window was shown").arg(holder));
            return 0;
        }
        tl::logLine(QStringLiteral("[init] TolvaneEngine already runs for this data folder (process %1) but does not answer").arg(holder));
        return 1;
    }
    tl::AppComposition composition;
    try {
        composition.start();
    } catch (const std::exception &e) {
        const QString reason = QString::fromUtf8(e.what());
        tl::logLine(QStringLiteral("[init] failed: ") + reason);
        showStartupFailure(reason);
        return 1;
    }
    if (!composition.load()) return 1;
    desktop = composition.shell().desktop();
    QObject::connect(&instance, &tl::SingleInstance::showRequested, desktop, &tl::DesktopShell::showWindow);
    eventLoopRunning = true;
    const int code = app.exec();
    composition.shutdown();
    return code;
}
