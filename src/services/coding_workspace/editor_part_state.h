#pragma once
// The open tabs remembered per user, project and project folder: the JSON text stored under
// "editorpart.state" in the folder's workspace state store, and the link that loads it when the
// active project changes and writes it after every change of the tabs.
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/coding_workspace/open_tabs.h"

namespace tl {

class WorkspaceStateStore;

/// The stored form: one editor group holding every tab that has a serializer (HTML, DOCX and
/// find-results tabs have none), with the active position as "mru" and the preview position.
QString serializeOpenTabs(const OpenTabsState &state);
/// Throws TlError on text that breaks the stored form's read rules; editors of unknown type are
/// skipped, and every restored tab gets a fresh session key.
OpenTabsState deserializeOpenTabs(const QString &text);

/// Whose tabs are showing: the store is one per (user, project, root folder).
struct EditorPartProject {
    std::optional<QString> userId;
    QString projectId;
    QString rootPath;
    bool operator==(const EditorPartProject &) const = default;
};

/// Keeps the tabs notifier and the project's stored tabs in step. Nothing is written before the
/// first load has installed its result, and a load never writes back what it installed.
class EditorPartPersistence : public QObject {
    Q_OBJECT
public:
    explicit EditorPartPersistence(OpenTabsNotifier &tabs, QObject *parent = nullptr);
    ~EditorPartPersistence() override;

    /// The active project as it is now (none while unknown).
    void onActiveProjectChanged(const std::optional<EditorPartProject> &next);
    /// Loads the active project's tabs; the last started load wins.
    QCoro::Task<void> hydrate();

private:
    void persist();
    void installQuietly(OpenTabsState state);
    WorkspaceStateStore &stateStore();

    OpenTabsNotifier &_tabs;
    std::optional<EditorPartProject> _project;
    std::unique_ptr<WorkspaceStateStore> _store;
    bool _suppressed = true;
    int _loadGeneration = 0;
};

}  // namespace tl
