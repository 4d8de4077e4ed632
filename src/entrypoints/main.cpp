// The program entry: registrars, one-time initialisation, then the window.
#include <QApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/main_window.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/startup_state.h"
#include "entrypoints/app_init.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/log.h"

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));

    tl::installBackendStartup();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { tl::shutdownBackend(); });
    try {
        QCoro::waitFor(tl::init());
    } catch (const std::exception &e) {
        tl::logLine(QStringLiteral("[init] failed: ") + QString::fromUtf8(e.what()));
        return 1;
    }

    // The signed-in user's scope: built when a user id appears, disposed when it goes.
    tl::InMemoryAiSettings aiSettings;  // the defaults, until the user settings document feeds it
    tl::AuthScope authScope([&aiSettings](const QString &userId) {
        tl::SignedInScopeConfig config;
        config.client = tl::isBackendClientReady() ? &tl::supabaseClientProvider() : nullptr;
        config.userId = userId;
        config.settings = &aiSettings;
        return config;
    });
    if (tl::isBackendClientReady()) {
        auto &users = tl::currentUserIdProvider();
        QObject::connect(&users, &tl::CurrentUserIdCache::changed, &authScope,
                         [&authScope](const std::optional<QString> &id) { authScope.onUserChanged(id); });
        authScope.onUserChanged(users.value());
    }
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &authScope, [&authScope](Qt::ApplicationState state) {
        if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
            authScope.didChangeAppLifecycleState(tl::AppLifecycleState::paused);
    });

    tl::MainWindow window;
    window.show();
    const int code = app.exec();
    QCoro::waitFor(authScope.cleanupBeforeExit(3000));
    return code;
}
