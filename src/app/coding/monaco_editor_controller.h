#pragma once
// The application's side of one code editor page (ThemedMonacoEditor.qml): the web channel's
// "bridge" object, through which the page's Monaco editor is created and driven, and the themed
// editor's own work once it is ready (the user's theme and fonts, quiet and inert editors, the
// context-menu filter). Every operation is a request answered by the page; an answer that does
// not come within 20 seconds, or a page that reloads meanwhile, fails it.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

#include "utils/errors.h"

namespace tl {

class MonacoError : public TlError {
public:
    using TlError::TlError;
};

struct EditorSelection {
    int startLine = 1, startColumn = 1, endLine = 1, endColumn = 1;
    bool isEmpty() const { return startLine == endLine && startColumn == endColumn; }
};

/// Signals once that one request to the page has its answer (or has failed).
class MonacoAnswerNotifier : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void answered();
};

class MonacoEditorController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    // The themed editor's parameters, set by the view before the page loads.
    Q_PROPERTY(QString initialText MEMBER _initialText NOTIFY parametersChanged)
    Q_PROPERTY(QString language MEMBER _language NOTIFY parametersChanged)
    Q_PROPERTY(bool readOnly MEMBER _readOnly NOTIFY parametersChanged)
    Q_PROPERTY(bool showStatusBar MEMBER _showStatusBar NOTIFY parametersChanged)
    Q_PROPERTY(bool interactive MEMBER _interactive NOTIFY parametersChanged)
    Q_PROPERTY(bool richHighlights MEMBER _richHighlights NOTIFY parametersChanged)
public:
    static constexpr std::chrono::seconds kReplyTimeout{20};

    explicit MonacoEditorController(QObject *parent = nullptr);
    bool ready() const { return _ready; }
    /// The editor page under the application's scheme.
    Q_INVOKABLE QUrl pageUrl() const;

    // ---- from the page, over the web channel ----
    /// Monaco has loaded: the editor is created. A page that says so again was loaded anew
    /// (a reload, a crashed renderer): its documents, actions and answers are gone. Only the
    /// page itself tells: a load the view starts may be a navigation it then refuses, and its
    /// start may be reported after the new page has spoken.
    Q_INVOKABLE void pageReady();
    Q_INVOKABLE void reply(int id, const QVariant &value, const QString &error);
    Q_INVOKABLE void contentChanged(const QString &uri, bool isFlush);
    Q_INVOKABLE void actionRun(const QString &id);
    // ---- from the view ----
    Q_INVOKABLE void scriptFinished(int id, const QVariant &result);
    /// The settings or the theme changed: recolour, and rebuild the options when fonts changed.
    Q_INVOKABLE void settingsChanged();

    // ---- the controller's operations ----
    QCoro::Task<QVariant> call(QString operation, QVariantMap arguments = {});
    QCoro::Task<QVariant> runScript(QString script);
    QCoro::Task<QString> openDocument(QString language, QString text, QString uri);
    QCoro::Task<void> activateDocument(QString uri);
    QCoro::Task<void> closeDocument(QString uri);
    QCoro::Task<void> setDocumentText(QString uri, QString text);
    QCoro::Task<QString> documentText(QString uri);
    QCoro::Task<void> setDocumentLanguage(QString uri, QString language);
    QCoro::Task<QVariant> saveViewState();
    QCoro::Task<void> restoreViewState(QVariant state);
    QCoro::Task<void> updateOptions(QVariantMap options);
    QCoro::Task<void> layout();
    QCoro::Task<void> setPosition(int line, int column);
    QCoro::Task<void> revealRange(EditorSelection range);
    QCoro::Task<void> focus();
    QCoro::Task<std::optional<EditorSelection>> selection();
    /// Registers an action; `keybindings` like "CtrlCmd+KeyS". Runs call `run`.
    QCoro::Task<QString> addAction(QString id, QString label, QStringList keybindings, QString contextMenuGroup,
                                   std::function<void()> run);
    QCoro::Task<void> disposeAction(QString id);
    /// Undo, redo and select-all of the Edit menu, by Monaco's command ids.
    Q_INVOKABLE void trigger(const QString &handlerId);

Q_SIGNALS:
    void readyChanged();
    void parametersChanged();
    /// The editor was created and the themed editor's work started.
    void editorReady();
    void contentChanges(const QString &uri, bool isFlush);
    void pageReloaded();
    /// To the page over the web channel.
    void command(int id, const QString &operation, const QVariant &arguments);
    /// To the view: runs a script in the page and answers with `scriptFinished`.
    void scriptRequested(int id, const QString &script);

private:
    QCoro::Task<void> createEditor();
    QCoro::Task<void> runTrigger(QString handlerId);
    QCoro::Task<void> applyTheme();
    QCoro::Task<void> applyPageScripts();
    QCoro::Task<QVariant> awaitAnswer(int id);
    QVariantMap editorOptions() const;
    void failPending(const QString &reason);

    struct Answer {
        QVariant value;
        QString error;
        bool done = false;
        QPointer<MonacoAnswerNotifier> notifier;  // of the call awaiting the answer
    };
    void answer(int id, const QVariant &value, const QString &error);
    bool _ready = false;
    bool _pageLoadedOnce = false;
    int _nextId = 0;
    QHash<int, Answer> _answers;
    QHash<QString, std::function<void()>> _actions;
    QVariantMap _lastFontOptions;

    QString _initialText;
    QString _language = QStringLiteral("plaintext");
    bool _readOnly = false;
    bool _showStatusBar = true;
    bool _interactive = true;
    bool _richHighlights = true;
};

}  // namespace tl
