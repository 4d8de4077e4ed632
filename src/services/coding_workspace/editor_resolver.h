#pragma once
// The editor types a file can open with (text editor, previews, players), the glob matching that
// ties file names to them, the user's default-editor associations and the resolver that picks
// one editor type for a file and builds its tab.
#include <QList>
#include <QString>

#include <optional>

#include "services/coding_workspace/open_tabs.h"
#include "utils/settings/user_settings.h"

namespace tl {

enum class EditorKind { text, diff, web, image, markdown, html, pdf, docx, audio, video, binary };
/// `builtin`: a matching file opens with it by itself; `option`: only when asked for or set as
/// default; `default_`: the text editor.
enum class EditorPriority { builtin, option, default_ };

struct EditorDescriptor {
    EditorKind kind = EditorKind::text;
    QString id;
    QString label;
    std::optional<QString> shortLabel;
    EditorPriority priority = EditorPriority::default_;
    QStringList globs;
    bool operator==(const EditorDescriptor &) const = default;
};

/// Glob to editor type id, in the user's order ("editor_associations").
using EditorAssociations = OrderedMap<QString>;

namespace EditorCatalog {
const QList<EditorDescriptor> &all();
std::optional<EditorDescriptor> byId(const QString &id);
const EditorDescriptor &fallback();
}  // namespace EditorCatalog

/// "*" matches everything; brace groups expand; "*.ext" is a case-blind suffix; else exact.
bool matchesEditorGlob(const QString &name, const QString &glob);

namespace EditorResolver {
TabItem resolveFile(const QString &filePath, const EditorAssociations &associations);
EditorDescriptor resolveDescriptor(const QString &fileName, const EditorAssociations &associations);
TabItem tabFor(const EditorDescriptor &descriptor, const QString &fileName, const QString &filePath);
QList<EditorDescriptor> available(const QString &fileName);
}  // namespace EditorResolver

namespace EditorAssociation {
/// The first association in map order whose glob matches (the menus' "current default").
std::optional<QString> resolve(const EditorAssociations &associations, const QString &fileName);
EditorAssociations setDefault(EditorAssociations associations, const QString &glob, const QString &id);
}  // namespace EditorAssociation

}  // namespace tl
