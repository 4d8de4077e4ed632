#pragma once
// The small coloured file-type icon shown beside file names (explorer, breadcrumbs, chat file
// chips): a glyph of the "seti" icon font and a colour, looked up by whole file name, then by
// extension, then by compound extension.
#include <QChar>
#include <QColor>
#include <QString>

#include <optional>

namespace tl {

struct SetiIconDef {
    QString glyph;                 // one private-use character of the "seti" font
    std::optional<QColor> color;   // none: drawn in the neutral colour
    bool operator==(const SetiIconDef &) const = default;
};

class SetiIconRegistry {
public:
    /// Creates the shared instance once; later calls do nothing.
    static void init();
    /// The shared instance, or null before `init`.
    static const SetiIconRegistry *instance();

    SetiIconDef iconForFile(const QString &baseName) const;

    static SetiIconDef defaultFileIcon();
    static SetiIconDef folderIcon();
    /// The colour of an icon without its own.
    static QColor neutralColor() { return QColor(0x47, 0x55, 0x69); }

private:
    SetiIconRegistry() = default;
};

/// The icon of a file wherever it is drawn: the registry's, or the default icon before `init`.
SetiIconDef fileIconFor(const QString &baseName);

}  // namespace tl
