/*
 * Answers which glyph and colour a file name gets, from static rows that are turned into hash
 * tables on the first lookup that needs them. init() creates just the registry object and builds
 * no tables; until it has run, fileIconFor() falls back to the default icon. A lookup lowercases
 * the name, then tries the whole name, the last extension and the compound extensions in turn.
 */
#include "services/coding_workspace/seti_icon_registry.h"

#include <QHash>

#include <memory>

namespace tl {

namespace {

struct SetiRow {
    const char *key;
    char16_t glyph;
    unsigned rgb;  // 0: no colour of its own
};

#include "services/coding_workspace/seti_icon_tables.inc"

SetiIconDef defOf(const SetiRow &row) {
    SetiIconDef def{QString(QChar(row.glyph)), std::nullopt};
    // Since 0 means no colour, a row cannot ask for pure black.
    if (row.rgb) def.color = QColor::fromRgb(row.rgb);
    return def;
}

struct Tables {
    QHash<QString, SetiIconDef> names;
    QHash<QString, SetiIconDef> extensions;
    QList<QPair<QString, SetiIconDef>> compound;  // extensions holding a dot, in table order
    Tables() {
        for (const SetiRow &row : kSetiFileNames) names.insert(QString::fromLatin1(row.key), defOf(row));
        for (const SetiRow &row : kSetiExtensions) {
            const QString key = QString::fromLatin1(row.key);
            extensions.insert(key, defOf(row));
            if (key.contains(u'.')) compound.append({key, defOf(row)});
        }
    }
};

std::unique_ptr<SetiIconRegistry> &shared() {
    static std::unique_ptr<SetiIconRegistry> registry;
    return registry;
}

const Tables &tables() {
    static const Tables t;
    return t;
}

}  // namespace

void SetiIconRegistry::init() {
    if (!shared()) shared().reset(new SetiIconRegistry);
}

const SetiIconRegistry *SetiIconRegistry::instance() { return shared().get(); }

SetiIconDef SetiIconRegistry::defaultFileIcon() { return {QString(QChar(0xE023)), QColor(0xD4, 0xD7, 0xD6)}; }

SetiIconDef SetiIconRegistry::folderIcon() { return {QString(QChar(0xE001)), QColor(0x51, 0x9A, 0xBA)}; }

SetiIconDef SetiIconRegistry::iconForFile(const QString &baseName) const {
    const Tables &t = tables();
    const QString lower = baseName.toLower();
    // Table keys must be lower case to be found, because the name is lowercased first.
    if (auto it = t.names.constFind(lower); it != t.names.constEnd()) return *it;
    const qsizetype dot = lower.lastIndexOf(u'.');
    // A trailing dot leaves no extension to look up, while ".env" yields "env".
    if (dot >= 0 && dot < lower.size() - 1)
        if (auto it = t.extensions.constFind(lower.mid(dot + 1)); it != t.extensions.constEnd()) return *it;
    // Reached when the last extension has no row; the first matching key in table order wins.
    for (const auto &[key, def] : t.compound)
        if (lower.endsWith(key)) return def;
    return defaultFileIcon();
}

SetiIconDef fileIconFor(const QString &baseName) {
    const SetiIconRegistry *registry = SetiIconRegistry::instance();
    return registry ? registry->iconForFile(baseName) : SetiIconRegistry::defaultFileIcon();
}

}  // namespace tl
