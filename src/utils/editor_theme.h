#pragma once
// The code editor's colour themes: the catalogue the settings list, and how a theme setting
// becomes what the editor is given (a base theme at creation, then a named theme definition).
#include <QColor>
#include <QList>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

struct EditorThemeSpec {
    QString id;
    QString label;
    bool isDark = false;
    QColor background;
    QColor foreground;
    /// A Monaco theme definition ({base, inherit, rules, colors}); none for Monaco's own themes.
    std::optional<Json> definition;
};

struct ResolvedEditorTheme {
    std::optional<QString> baseTheme;
    QString themeName;
    std::optional<Json> definition;
    bool operator==(const ResolvedEditorTheme &) const = default;
};

enum class AppBrightness { light, dark };

const QList<EditorThemeSpec> &editorThemeCatalog();
const EditorThemeSpec *editorThemeById(const QString &id);
ResolvedEditorTheme resolveEditorTheme(const QString &themeId, AppBrightness brightness);
/// "#RRGGBB", upper case.
QString editorColorHex(const QColor &color);

}  // namespace tl
