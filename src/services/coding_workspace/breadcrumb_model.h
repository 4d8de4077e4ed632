#pragma once
// The pure model of the breadcrumbs above the editor: the active file's path cut into segments
// relative to the project's roots, a directory listed for the picker (folders first, then a
// natural name order), and where the picker and its arrow sit in the window.
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

enum class BreadcrumbKind { file, folder, rootFolder };
QString breadcrumbKindText(BreadcrumbKind kind);

struct BreadcrumbSegment {
    QString path;
    QString label;
    BreadcrumbKind kind = BreadcrumbKind::file;
    bool operator==(const BreadcrumbSegment &) const = default;
    QString debugText() const;
};

struct BreadcrumbEntry {
    QString path;
    QString name;
    bool isDirectory = false;
    bool operator==(const BreadcrumbEntry &) const = default;
};

/// Window coordinates; `top` is the panel's top edge (the arrow takes the 8 px above it) and
/// `arrowX` is measured from the picker's left edge.
struct BreadcrumbPickerGeometry {
    double left = 0;
    double width = 0;
    double top = 0;
    double maxHeight = 0;
    double arrowX = 0;
};

/// `mode` is the file-path setting: "off" (nothing), "last" (the file only), anything else all.
/// `roots`: the project's root first, then its extra working directories; empty ones are ignored.
QList<BreadcrumbSegment> computeBreadcrumbSegments(const QString &filePath, const QString &mode, const QStringList &roots);

/// The directory's children without version-control and desktop litter, sorted; a missing
/// directory lists as empty. Throws TlError when listing fails part-way.
QList<BreadcrumbEntry> listBreadcrumbDirectory(const QString &directory);

/// Directories first, then `compareFileNames`.
int compareBreadcrumbEntries(const BreadcrumbEntry &a, const BreadcrumbEntry &b);
/// Case-insensitive with digit runs compared as numbers; ties broken on the unchanged names.
int compareFileNames(const QString &a, const QString &b);

BreadcrumbPickerGeometry computeBreadcrumbPickerGeometry(std::optional<double> pointerX, const QRectF &anchor,
                                                         double windowWidth, double windowHeight);

}  // namespace tl
