#pragma once
// What the tab strip asks of the workspace, as the QML singleton "TabActions": the strip's
// actions on tabs (with the question whether they drop unsaved edits first), the editor-type
// menus behind "Reopen Editor With..." and "Set as Default...", and "Add to Chat".
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tl {

class ChatSessionContext;
class CodingWorkspace;
class UserSettingsScope;

class TabActions : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TabActions)
    QML_SINGLETON
public:
    /// The composition owns one and hands it to the window's engine (not default-constructible,
    /// so that QML takes that one through create()); it acts on the tabs of `workspace`.
    TabActions(CodingWorkspace *workspace, QObject *parent);
    static TabActions *create(QQmlEngine *engine, QJSEngine *);
    /// Where a chosen default editor is stored, and the chat "Add to Chat" adds to.
    void attach(UserSettingsScope *settings, ChatSessionContext *chat);

    /// The codicon character of a tab kind's icon ("file", "image", ..., "findResults").
    Q_INVOKABLE QString tabIcon(const QString &kind) const;
    /// Whether `action` ("close", "closeOthers", "closeRight") on tab `index` would close a tab
    /// holding unsaved changes.
    Q_INVOKABLE bool losesUnsavedEdits(const QString &action, int index) const;
    /// Whether any open tab holds unsaved changes (asked before the project changes).
    Q_INVOKABLE bool hasUnsavedTabs() const;
    /// "select", "close", "closeOthers", "closeRight" on tab `index`.
    Q_INVOKABLE void run(const QString &action, int index);
    Q_INVOKABLE void pin(const QString &tabId);
    Q_INVOKABLE bool previewEnabled() const;
    /// The editor-type menu of a tab: { label, value (editor type id), selected }; the marked
    /// entry is the tab's own type, or with `forDefault` the user's current default.
    Q_INVOKABLE QVariantList editorTypeEntries(const QString &tabId, bool forDefault) const;
    Q_INVOKABLE bool reopenWith(const QString &tabId, const QString &editorId);
    Q_INVOKABLE void setDefaultEditor(const QString &tabId, const QString &editorId);
    Q_INVOKABLE void addToChat(const QString &path);

private:
    QPointer<CodingWorkspace> _workspace;
    QPointer<UserSettingsScope> _settings;
    QPointer<ChatSessionContext> _chat;
};

}  // namespace tl
