/*
 * Resolves the current conversation's model and the small fast model, and publishes both outcomes
 * as one set of fields that QML reads. A new scope and changes of settings, conversation or
 * catalogue lead to resolve(), which starts run() as a coroutine with a fresh serial. Runs can
 * overlap; _serial lets only the latest one reach show(), the one place that writes the published
 * fields.
 */
#include "app/chat/session_model_lookup.h"

#include <QQmlEngine>

#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "utils/log.h"

namespace tl {

SessionModelLookup::SessionModelLookup(QObject *parent) : QObject(parent) {}

SessionModelLookup *SessionModelLookup::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrOwn<SessionModelLookup>(engine);
}

void SessionModelLookup::attachSettings(SettingsContext *settings) {
    disconnect(_settingsFollow);
    if (!settings) return;
    // The enabled models and the small fast model's pick live in the user's settings.
    _settingsFollow = settings->followSettings(
        this,
        [](const UserSettings *s) {
            // The leading flag tells missing settings from settings with no enabled models and no
            // pick.
            return s ? std::make_tuple(true, s->ai.enabledModelIds, s->ai.smallFastModelId) : std::make_tuple(false, QStringList(), std::optional<QString>());
        },
        [this] { resolve(); });
}

void SessionModelLookup::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setScope(scope); });
}

void SessionModelLookup::setScope(SignedInScope *scope) {
    if (_scope == scope) return;
    if (_scope && _scope->chats()) disconnect(_scope->chats(), nullptr, this, nullptr);
    _scope = scope;
    if (!scope) {
        // Makes a run that is still waiting stale, so that its late result cannot replace the
        // signed-out state.
        ++_serial;
        show(QStringLiteral("ready"), QString(), QString(), false);
        return;
    }
    if (DurevudChatProviders *chats = scope->chats())
        connect(chats, &DurevudChatProviders::currentConversationChanged, this, [this] { resolve(); });
    QPointer<SessionModelLookup> self(this);
    // No Qt connection ends this listener, so it guards itself: it does nothing once the lookup or
    // its scope is gone, or when another scope has taken over.
    scope->models().addChangeListener([self, owner = QPointer<SignedInScope>(scope)] {
        if (self && owner && self->_scope == owner) self->resolve();
    });
    show(QStringLiteral("loading"), QString(), QString(), false);
    resolve();
}

void SessionModelLookup::retry() {
    if (!_scope) return;
    show(QStringLiteral("loading"), QString(), _smallError, _hasModel);
    // Forgetting the catalogue resolves again through the change listener.
    _scope->models().refresh();
}

void SessionModelLookup::resolve() {
    if (!_scope || _scope->isDisposed()) return;
    // A failed resolution gives way to the spinner; a shown chat stays until the new value.
    if (_state == QLatin1String("error")) show(QStringLiteral("loading"), QString(), _smallError, _hasModel);
    DurevudChatProviders *chats = _scope->chats();
    const QString conversationId = chats ? chats->currentConversationId() : QString();
    launchGuarded(this, run(_scope, conversationId, ++_serial));
}

// The arguments are taken by value because the coroutine still needs them after its caller has
// returned.
QCoro::Task<void> SessionModelLookup::run(QPointer<SignedInScope> scope, QString conversationId, quint64 serial) {
    QPointer<SessionModelLookup> self(this);
    QString error;
    bool hasModel = false;
    try {
        auto resolving = scope->models().sessionModel(conversationId);
        hasModel = (co_await std::move(resolving)).has_value();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    // Much can change during the await. self is tested before _serial, which is its member. If
    // conversation A started run 4 and a switch to B started run 5, run 4 finds 4 != 5 and ends
    // without showing anything.
    if (!self || !scope || scope->isDisposed() || serial != _serial) co_return;
    QString smallError;
    try {
        auto resolving = scope->models().smallFastModel();
        // The model itself is not used here, only whether resolving it throws. Such a failure
        // leaves the state alone, which depends on the first error.
        co_await std::move(resolving);
    } catch (const std::exception &e) {
        smallError = QString::fromUtf8(e.what());
    }
    if (!self || serial != _serial) co_return;
    if (!error.isEmpty()) logLine(QStringLiteral("[chat] the conversation's model did not resolve: ") + error);
    show(error.isEmpty() ? QStringLiteral("ready") : QStringLiteral("error"), error, smallError, hasModel);
}

void SessionModelLookup::show(QString state, QString error, QString smallError, bool hasModel) {
    // Unchanged values emit nothing. Otherwise all four are stored before changed(), so a slot
    // never reads a mix of old and new.
    if (state == _state && error == _error && smallError == _smallError && hasModel == _hasModel) return;
    _hasModel = hasModel;
    _state = std::move(state);
    _error = std::move(error);
    _smallError = std::move(smallError);
    Q_EMIT changed();
}

}  // namespace tl
