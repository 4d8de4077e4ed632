// The program entry: registrars, one-time initialisation, then the window.
#include <QApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/main_window.h"
#include "bootstrap/startup_state.h"
#include "entrypoints/app_init.h"
#include "services/search/rg_binary_manager.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/log.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));

    tl::installBackendStartup();
    tl::installRipgrepStartup();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { tl::shutdownBackend(); });
    try {
        QCoro::waitFor(tl::init());
    } catch (const std::exception &e) {
        tl::logLine(QStringLiteral("[init] failed: ") + QString::fromUtf8(e.what()));
        return 1;
    }

    tl::MainWindow window;
    window.show();
    return app.exec();
}
