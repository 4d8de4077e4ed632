#pragma once
// Every text-file tab of the coding panel in one shared code editor: one session per open file
// tab (its file model, its editor document with the document's own undo history, its view
// state), switched as the active tab changes; what cannot be edited shows as a message instead,
// files changed on disk as a banner; the editor's "Save File" and "Add to Chat" actions.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

#include "app/coding/monaco_editor_controller.h"
#include "services/coding_workspace/cc_text_file_editor_model.h"

namespace tl {


struct TabItem;
struct OpenTabsState;

class FileWatcherChangesNotifier;
class OpenTabsNotifier;
class PendingRevealNotifier;

/// Made by QML, it follows the tabs and hears of outside changes through its engine's coding
/// workspace.
class CcFileEditorHost : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    /// What the active file tab shows: "editor", "missing", "error", "tooLarge" or "binary".
    Q_PROPERTY(QString shown READ shown NOTIFY viewChanged)
    Q_PROPERTY(QString message READ message NOTIFY viewChanged)
    Q_PROPERTY(QString filePath READ filePath NOTIFY viewChanged)
    /// "conflict", "external" or "".
    Q_PROPERTY(QString banner READ banner NOTIFY viewChanged)
public:
    static constexpr char kSaveActionId[] = "cc.saveFile";
    static constexpr char kAddToChatActionId[] = "cc.addToChat";

    explicit CcFileEditorHost(QObject *parent = nullptr);
    ~CcFileEditorHost() override;
    void classBegin() override;
    void componentComplete() override {}

    QString shown() const;
    QString message() const;
    QString filePath() const;
    QString banner() const;

    /// The editor view reported ready (again, after a rebuild or a page reload).
    Q_INVOKABLE void editorReady(tl::MonacoEditorController *controller);
    Q_INVOKABLE void openAnyway();
    Q_INVOKABLE void reloadFromDisk();
    Q_INVOKABLE void ignoreExternalChange();

    /// For the tests: the model of the active file tab, or null.
    CcTextFileEditorModel *activeModel() const;
    /// For the tests: the editor's text of the shown file ("" when none is shown).
    QCoro::Task<QString> shownDocumentText();
    MonacoEditorController *controller() const { return _controller; }
    /// For the tests: runs the save action as Ctrl+S does.
    QCoro::Task<void> saveActiveFile();
    /// For the tests: runs "Add to Chat" as its menu entry does.
    QCoro::Task<void> addSelectionToChat();

Q_SIGNALS:
    void viewChanged();
    /// A reveal moved the cursor (for the tests).
    void revealed(const QString &filePath, int line);

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    void syncTabs();
    SessionPtr ensureSession(const TabItem &tab);
    void teardownSession(const SessionPtr &session);
    void requestActivate();
    QCoro::Task<void> runActivations();
    QCoro::Task<void> activateCurrent();
    QCoro::Task<void> closePendingDocuments();
    QCoro::Task<void> tryReveal();
    void refocus();
    QCoro::Task<void> focusAfterFrame();
    QCoro::Task<void> applyReload(SessionPtr session);
    void resetDocuments();
    void onFileChanges();
    void onContentChange(const QString &uri, bool isFlush);
    QCoro::Task<void> registerActions();
    SessionPtr activeSession() const;
    /// The workspace's tabs; none before QML has handed the workspace over.
    const OpenTabsState &tabsState() const;

    QPointer<OpenTabsNotifier> _tabs;
    QPointer<FileWatcherChangesNotifier> _fileChanges;
    /// The line to show once the workspace's file shows.
    QPointer<PendingRevealNotifier> _pendingReveal;
    QPointer<MonacoEditorController> _controller;
    QList<QMetaObject::Connection> _controllerConnections;
    bool _saveRegistered = false;
    bool _addToChatRegistering = false;
    QHash<QString, SessionPtr> _sessions;             // session key -> session
    QHash<QString, SessionPtr> _sessionsByDocument;  // document uri -> session
    int _documentCounter = 0;
    SessionPtr _shown;
    bool _lastReadOnly = false;
    QStringList _pendingClose;
    int _epoch = 0;
    bool _activationRunning = false;
    bool _activationRequested = false;
    bool _alive = true;
};

}  // namespace tl
