// The program entry: registrars, one-time initialisation, then the window.
#include <QApplication>

#include <qcoro/qcorotask.h>

#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/menu/app_commands.h"
#include "app/shell_services.h"
#include "app/state/domain_providers.h"
#include "app/state/preference_stores.h"
#include "bootstrap/startup_state.h"
#include "entrypoints/app_init.h"
#include "services/search/rg_binary_manager.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/log.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));

    tl::AppRegistrar::bootstrap();
    tl::AppCommandRegistry::registerAll();
    tl::AppKeybindingRegistry::registerAll();

    tl::installBackendStartup();
    tl::installRipgrepStartup();
    tl::initSeams().ensurePreferenceStores = tl::ensureInterfacePreferenceStores;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { tl::shutdownBackend(); });
    try {
        QCoro::waitFor(tl::init());
    } catch (const std::exception &e) {
        tl::logLine(QStringLiteral("[init] failed: ") + QString::fromUtf8(e.what()));
        return 1;
    }

    tl::BackendAuthSource auth(&tl::supabaseClientProvider());
    // Until the settings controller is wired in, the settings document is the defaults.
    tl::DefaultUserSettingsSource settings;
    tl::AppShell shell(&auth, &settings);
    if (!shell.load()) {
        tl::logLine(QStringLiteral("[init] the window failed to load"));
        return 1;
    }
    // The exit clean-up: what the signed-in scope and the services registered for shutdown.
    tl::DesktopShell::instance().setExitCleanupHook([] { return tl::startup::runCleanups(); });
    return app.exec();
}
