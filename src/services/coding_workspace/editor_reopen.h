#pragma once
// Switching a tab between the editor types that can show its file (a Markdown file between its
// preview and the text editor), and making an editor type the default for the file's extension.
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/open_tabs.h"

namespace tl {

/// The editor types a tab's file offers (at least two).
struct AvailableEditorTypes {
    QString fileName;
    QString currentEditorId;
    QList<EditorDescriptor> editors;
    std::optional<QString> defaultGlob() const;
};

/// None for web and find-results tabs and for files only the text editor shows.
std::optional<AvailableEditorTypes> getAvailableEditorTypes(const TabItem &tab);

namespace EditorReopen {
/// "*" + the name's extension ("*.md"); none without one (also for ".svg", whose only dot leads).
std::optional<QString> defaultGlobFor(const QString &name);
/// The tab's file as a new tab of the descriptor's kind (new id, fresh session key).
std::optional<TabItem> reopenWith(const TabItem &tab, const EditorDescriptor &descriptor);
}  // namespace EditorReopen

/// What a reopen refused for unsaved changes tells the user.
inline const QString kReopenUnsavedNotice = QStringLiteral("文件有未保存的修改，请先保存（⌘S）再切换");

/// Reopens `tab` with the editor type `id`, in place, or by moving to the tab that already shows
/// the file that way. Refuses (false, with `inform` told why) while a text tab has unsaved changes.
bool reopenActiveEditorWith(OpenTabsNotifier &tabs, const TabItem &tab, const QString &id,
                            const std::function<void(const QString &)> &inform);

/// Stores `id` as the default for the file's extension through `storeDefault` (given the glob;
/// skipped when the name has no extension), then reopens the tab with it.
void setEditorTypeDefault(OpenTabsNotifier &tabs, const TabItem &tab, const QString &id,
                          const std::function<void(const QString &glob)> &storeDefault,
                          const std::function<void(const QString &)> &inform);

}  // namespace tl
