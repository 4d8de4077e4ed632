/*
 * Holds a fixed list of fonts and looks entries up by id, falling back to the first entry when
 * only a family list is needed.
 */
#include "utils/editor_font.h"

namespace tl {

const QList<EditorFontOption> &editorFontCatalog() {
    static const QList<EditorFontOption> catalog = {
        {"cascadia-code", "Cascadia Code", "Cascadia Code, Fira Code, Consolas, monospace"},
        {"fira-code", "Fira Code", "Fira Code, Consolas, monospace"},
        {"sf-mono", "SF Mono", "SF Mono, Monaco, monospace"},
        {"jetbrains-mono", "JetBrains Mono", "JetBrains Mono, monospace"},
        {"source-code-pro", "Source Code Pro", "Source Code Pro, monospace"},
        {"consolas", "Consolas", "Consolas, monospace"},
        {"monaco", "Monaco", "Monaco, monospace"},
        {"menlo", "Menlo", "Menlo, monospace"},
        {"courier-new", "Courier New", "Courier New, monospace"},
    };
    return catalog;
}

// The comparison is case-sensitive, and an unknown id gives null. The pointer stays valid because
// the catalogue is a const static that is built once.
const EditorFontOption *editorFontById(const QString &id) {
    for (const EditorFontOption &option : editorFontCatalog())
        if (option.id == id) return &option;
    return nullptr;
}

QString resolveEditorFontFamily(const std::optional<QString> &fontId) {
    const EditorFontOption *option = fontId ? editorFontById(*fontId) : nullptr;
    // The catalogue must not be empty, and its order matters: whichever entry stands first is the
    // default.
    return option ? option->fontFamily : editorFontCatalog().first().fontFamily;
}

}  // namespace tl
