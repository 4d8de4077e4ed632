#pragma once
// What the main page's chat body shows while it resolves the current conversation's model, as
// the QML singleton "SessionModel": a spinner while the first resolution runs, the chat error
// body when it fails, the chat once there is a value (a model, or none without enabled
// models). It also resolves the small fast model, whose failure the chat area shows as a
// banner of its own. Both are resolved again when the conversation, the signed-in user, the
// user's settings or the model catalogue change, and on the error body's retry.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthScope;
class SettingsContext;
class SignedInScope;

class SessionModelLookup : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SessionModel)
    QML_SINGLETON
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    /// The resolution's failure as text ("" unless the state is "error").
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// The small fast model's failure as text ("" when it resolved or none is configured).
    Q_PROPERTY(QString smallModelError READ smallModelError NOTIFY changed)
    /// Whether the conversation has a model to chat with: a refusal for want of one is stale
    /// once it has.
    Q_PROPERTY(bool hasModel READ hasModel NOTIFY changed)
public:
    /// Not default-constructible, so that QML takes the composition's lookup through create().
    explicit SessionModelLookup(QObject *parent);
    /// The lookup handed to the engine; an engine handed none makes its own.
    static SessionModelLookup *create(QQmlEngine *engine, QJSEngine *);

    /// Follows each signed-in scope's conversations and models from now on.
    void followAuthScope(AuthScope *auth);
    /// Follows the user's settings (the enabled models, the small fast model's pick).
    void attachSettings(SettingsContext *settings);
    void setScope(SignedInScope *scope);

    QString state() const { return _state; }
    QString errorText() const { return _error; }
    QString smallModelError() const { return _smallError; }
    bool hasModel() const { return _hasModel; }

    /// The error body's "重试": the catalogue is read again and both models resolved again.
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

private:
    /// Starts a resolution; an earlier one still running is ignored when it ends.
    void resolve();
    QCoro::Task<void> run(QPointer<SignedInScope> scope, QString conversationId, quint64 serial);
    void show(QString state, QString error, QString smallError, bool hasModel);

    QMetaObject::Connection _scopeConnection;
    QMetaObject::Connection _settingsFollow;
    QPointer<SignedInScope> _scope;
    quint64 _serial = 0;
    QString _state = QStringLiteral("ready");
    QString _error;
    QString _smallError;
    bool _hasModel = false;
};

}  // namespace tl
