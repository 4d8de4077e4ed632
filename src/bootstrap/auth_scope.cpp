/*
 * Holds at most one signed-in scope and carries it through sign-in, user change, pause, resume and
 * exit. `onUserChanged` takes the old scope down before it builds the next, and `scopeChanged`
 * tells followers of both steps. Work started on pause, resume and exit runs in coroutines that
 * hold `QPointer`s, because the scope can be deleted while they wait.
 */
#include "bootstrap/auth_scope.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "bootstrap/session_setup.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/startup_state.h"
#include "services/supabase/backend_client.h"
#include "plugin_system/installed_plugins_manager.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/application/sync_scope.h"
#include "utils/log.h"

namespace tl {

AuthScope::AuthScope(ScopeFactory factory, QObject *parent) : QObject(parent), _factory(std::move(factory)) {
    // The process-wide pre-exit clean-up runs this scope's exit steps.
    _unregisterCleanup = startup::registerCleanup([this]() -> QCoro::Task<void> { co_await cleanupBeforeExit(2000); });
}

AuthScope::~AuthScope() {
    // The registered step captures a bare `this`, so it must be withdrawn before the object goes.
    if (_unregisterCleanup) _unregisterCleanup();
}

QCoro::Task<void> AuthScope::onUserChanged(std::optional<QString> userId) {
    // The same id again keeps the running scope: "u1" then "u1" does nothing, while "u1" then "u2"
    // disposes the first and builds a second.
    if (_scope && userId && _scope->userId() == *userId) co_return;
    if (_scope) {
        // Moved out first, so `scope()` already returns none when followers are told and during
        // the disposal. They are told before it starts, while the old object still exists.
        std::unique_ptr<SignedInScope> old = std::move(_scope);
        Q_EMIT scopeChanged(nullptr);
        auto dispose = old->dispose();
        co_await std::move(dispose);
    }
    if (!userId || userId->isEmpty()) {
        clearInstalledPluginsSnapshot();
        co_return;
    }
    _scope = std::make_unique<SignedInScope>(_factory(*userId));
    // Started before it is announced, so followers receive a running scope.
    _scope->start();
    logLine(QStringLiteral("[auth-scope] signed in: scope built"));
    Q_EMIT scopeChanged(_scope.get());
}

void AuthScope::didChangeAppLifecycleState(AppLifecycleState state) {
    if (!_scope) return;
    SyncScope *sync = _scope->sync();
    if (state == AppLifecycleState::resumed) {
        refreshExpiringSession();
        // What other devices wrote while this one was in the background (at most every 15 s).
        if (sync) sync->controller()->onResumed();
        return;
    }
    // `inactive` and `detached` need no work.
    if (state != AppLifecycleState::paused) return;
    // Paused applications may be killed without an exit: the costs are filed and the changed
    // conversations uploaded now.
    [](QPointer<SignedInScope> scope) -> QCoro::Task<void> {
        if (scope) co_await scope->saveSessionCosts();
    }(QPointer<SignedInScope>(_scope.get()));
    // Runs beside the cost filing, so neither waits for the other. Nobody awaits this task, so a
    // failure is logged here or it would go unnoticed.
    if (SessionSyncService *sessions = sync ? sync->sessionSync() : nullptr)
        [](QPointer<SessionSyncService> service) -> QCoro::Task<void> {
            try {
                if (service) co_await service->flushNow();
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[auth-scope] flushing the conversations on pause failed: ") + QString::fromUtf8(e.what()));
            }
        }(QPointer<SessionSyncService>(sessions));
}

void AuthScope::refreshExpiringSession() {
    BackendClient *client = _scope ? _scope->config().client : nullptr;
    const std::optional<AuthSession> session = client ? client->currentSession() : std::nullopt;
    if (_refreshing || !session) return;
    // With the clock at 1000, an expiry of 1030 is refreshed and one of 1100 is left alone. An
    // expiry of 0 names no time and goes on to the refresh.
    if (session->expiresAt > 0 && !session->expiresWithin(60, client->nowSecs())) return;
    _refreshing = true;
    [](QPointer<AuthScope> self, QPointer<BackendClient> backend) -> QCoro::Task<void> {
        try {
            if (backend) co_await backend->refreshSession();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[auth-scope] refreshing the session on resume failed: ") + QString::fromUtf8(e.what()));
        }
        // Also reached after a logged failure, so a later resume can try again.
        if (self) self->_refreshing = false;
    }(QPointer<AuthScope>(this), QPointer<BackendClient>(client));
}

QCoro::Task<void> AuthScope::cleanupBeforeExit(int limitMs) {
    if (_scope) {
        // Shared rather than local, because the disposal may finish after the limit has ended this
        // coroutine.
        auto done = std::make_shared<bool>(false);
        [](QPointer<SignedInScope> s, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
            try {
                if (s) co_await s->dispose();
            } catch (...) {
            }
            *finished = true;
        }(QPointer<SignedInScope>(_scope.get()), done);
        QTimer limit;
        limit.setSingleShot(true);
        limit.start(limitMs);
        // Looks every 10 ms, so a quick disposal does not use up the whole limit.
        while (!*done && limit.isActive()) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(10);
            co_await tick;
        }
    }
    markCleanExit();
}

void followSignedInScope(QObject *receiver, QMetaObject::Connection &connection, AuthScope *auth,
                         const std::function<void(SignedInScope *)> &onScope) {
    QObject::disconnect(connection);
    // Turns a disposed scope into none, both for the first call and for later signals.
    auto live = [](SignedInScope *scope) { return scope && !scope->isDisposed() ? scope : nullptr; };
    if (!auth) {
        onScope(nullptr);
        return;
    }
    // Connected before the first hand-over, so a change caused by `onScope` itself still reaches
    // the receiver.
    connection = QObject::connect(auth, &AuthScope::scopeChanged, receiver, [onScope, live](SignedInScope *scope) { onScope(live(scope)); });
    onScope(live(auth->scope()));
}

}  // namespace tl
