#pragma once
// The code editor's fonts: the catalogue the settings list and the font-family list of an id.
#include <QList>
#include <QString>

#include <optional>

namespace tl {

struct EditorFontOption {
    QString id;
    QString label;
    QString fontFamily;  // a CSS font-family list
};

const QList<EditorFontOption> &editorFontCatalog();
const EditorFontOption *editorFontById(const QString &id);
/// The family list of a font id; the first catalogue entry's for an unknown or missing id.
QString resolveEditorFontFamily(const std::optional<QString> &fontId);

}  // namespace tl
