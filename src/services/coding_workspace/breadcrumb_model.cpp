/*
 * Computes what the breadcrumb bar and its picker show: the trail of segments for a path, the
 * sorted contents of a folder, and the picker's position. The trail is built by climbing from the
 * file to the closest project root with the small path helpers, which work on text alone. The
 * listing reads the disk and sorts through compareBreadcrumbEntries, which puts folders first and
 * leaves the names to compareFileNames. No state is kept between calls, so each result depends on
 * the arguments and, for the listing, on the disk.
 */
#include "services/coding_workspace/breadcrumb_model.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

#include "utils/errors.h"

namespace tl {

namespace {

const QStringList kIgnoredNames = {".git", ".svn", ".hg", "CVS", ".DS_Store", "Thumbs.db"};

QString withoutTrailingSeparators(QString path) {
    while (path.size() > 1 && (path.endsWith(u'/') || path.endsWith(QDir::separator()))) path.chop(1);
    return path;
}

QString lastComponent(const QString &path) {
    const QString p = withoutTrailingSeparators(path);
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole text.
    return p.mid(p.lastIndexOf(u'/') + 1);
}

/// The parent as a path tool gives it ("/a" for "/a/b", "/" for "/a").
QString parentOf(const QString &path) {
    const QString p = withoutTrailingSeparators(path);
    const qsizetype slash = p.lastIndexOf(u'/');
    if (slash < 0) return p;
    if (slash == 0) return QStringLiteral("/");
    return p.left(slash);
}

bool isFileSystemRoot(const QString &path) { return QDir(path).isRoot(); }

/// Equal to the root or inside it (case-sensitive: this platform's paths are).
bool isWithin(const QString &path, const QString &root) {
    const QString r = withoutTrailingSeparators(root);
    // The slash stops "/w/app2" from counting as inside "/w/app". The root "/" already ends in one
    // and must not get a second.
    return path == r || path.startsWith(r.endsWith(u'/') ? r : r + u'/');
}

}  // namespace

QString breadcrumbKindText(BreadcrumbKind kind) {
    switch (kind) {
    case BreadcrumbKind::file: return QStringLiteral("BreadcrumbKind.file");
    case BreadcrumbKind::folder: return QStringLiteral("BreadcrumbKind.folder");
    case BreadcrumbKind::rootFolder: return QStringLiteral("BreadcrumbKind.rootFolder");
    }
    return {};
}

QString BreadcrumbSegment::debugText() const {
    return QStringLiteral("BreadcrumbSegment(") + breadcrumbKindText(kind) + QStringLiteral(", ") + path + u')';
}

// With the file "/w/app/src/a.cpp" and the roots "/w" and "/w/app", the longer root wins. The
// climb yields "src" and "a.cpp", and "app" goes in front as the root folder because there is more
// than one root.
QList<BreadcrumbSegment> computeBreadcrumbSegments(const QString &filePath, const QString &mode, const QStringList &roots) {
    if (filePath.isEmpty()) return {};
    QStringList usable;
    for (const QString &r : roots)
        if (!r.isEmpty()) usable << r;
    // Roots may be nested, so the longest match is taken; between equally long ones the first
    // stays.
    std::optional<QString> chosen;
    for (const QString &r : std::as_const(usable))
        if (isWithin(filePath, r) && (!chosen || r.size() > chosen->size())) chosen = r;
    // Trimmed because the loop compares plain text: climbing from a file never produces "/w/app/"
    // with its slash, so the stop would be missed.
    const std::optional<QString> root = chosen ? std::optional(withoutTrailingSeparators(*chosen)) : std::nullopt;

    QList<BreadcrumbSegment> segments;
    QString current = filePath;
    while (!(root && current == *root)) {
        const BreadcrumbKind kind = segments.isEmpty() ? BreadcrumbKind::file : BreadcrumbKind::folder;
        segments.prepend({current, lastComponent(current), kind});
        const QString parent = parentOf(current);
        // Without a matching root the climb ends just below "/", so "/a/b" gives "a" and "b". The
        // length test makes each step strictly shorter, so the loop has to end.
        if (parent == current || parent.size() >= current.size() || isFileSystemRoot(parent)) break;
        current = parent;
    }
    if (chosen && usable.size() > 1) segments.prepend({*chosen, lastComponent(*chosen), BreadcrumbKind::rootFolder});

    if (mode == QLatin1String("off")) return {};
    if (mode == QLatin1String("last")) return segments.isEmpty() ? QList<BreadcrumbSegment>{} : QList{segments.last()};
    return segments;
}

QList<BreadcrumbEntry> listBreadcrumbDirectory(const QString &directory) {
    const QFileInfo dirInfo(directory);
    if (!dirInfo.isDir()) return {};
    if (!dirInfo.isReadable()) throw TlError(QStringLiteral("Cannot list ") + directory);
    QList<BreadcrumbEntry> entries;
    // Hidden and System bring in dotfiles and broken links, which a default listing would leave
    // out.
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (kIgnoredNames.contains(info.fileName())) continue;
        // A link counts as a directory when what it leads to is one.
        entries << BreadcrumbEntry{info.filePath(), info.fileName(), info.isDir()};
    }
    std::sort(entries.begin(), entries.end(),
              [](const BreadcrumbEntry &a, const BreadcrumbEntry &b) { return compareBreadcrumbEntries(a, b) < 0; });
    return entries;
}

int compareBreadcrumbEntries(const BreadcrumbEntry &a, const BreadcrumbEntry &b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory ? -1 : 1;
    return compareFileNames(a.name, b.name);
}

// Walks both names in step, so "file2" sorts before "file10". Lower-cased copies decide the order,
// and the originals are used only to break a tie.
int compareFileNames(const QString &a, const QString &b) {
    const QString x = a.toLower();
    const QString y = b.toLower();
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    const auto digitRun = [&](const QString &s, qsizetype &i) {
        const qsizetype start = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        // Leading zeros are dropped but one digit is kept, so "007" becomes "7" and "000" becomes
        // "0".
        QStringView run = QStringView(s).mid(start, i - start);
        while (run.size() > 1 && run.front() == u'0') run = run.mid(1);
        return run;
    };
    qsizetype i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (isDigit(x[i]) && isDigit(y[j])) {
            const QStringView m = digitRun(x, i);
            const QStringView n = digitRun(y, j);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text. Nothing is converted to an integer, so long runs cannot overflow.
            if (m.size() != n.size()) return m.size() < n.size() ? -1 : 1;
            if (const int c = m.compare(n); c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        if (x[i] != y[j]) return x[i] < y[j] ? -1 : 1;
        ++i;
        ++j;
    }
    const qsizetype leftX = x.size() - i;
    const qsizetype leftY = y.size() - j;
    // Reached by names such as "a01" and "a1", whose digits are equal in value; the unchanged text
    // then puts "a01" first.
    if (leftX == leftY) return a.compare(b);
    return leftX < leftY ? -1 : 1;
}

BreadcrumbPickerGeometry computeBreadcrumbPickerGeometry(std::optional<double> pointerX, const QRectF &anchor,
                                                         double windowWidth, double windowHeight) {
    const double W = windowWidth;
    const double H = windowHeight;
    BreadcrumbPickerGeometry g;
    // A window 1259 wide gives 1251 / 4.17 = 300. The minimum of 240 yields to W - 8 in a very
    // narrow window.
    g.width = std::min(std::max((W - 8) / 4.17, 240.0), W - 8);
    g.maxHeight = std::min(0.7 * H, 300.0);
    g.top = anchor.bottom() + 8;
    // With H = 300 and top = 108, the height of 210 would overrun the window, so it becomes 300 -
    // 108 - 30 = 162.
    if (g.top + g.maxHeight >= H) g.maxHeight = H - g.top - 30;
    g.left = anchor.left();
    if (anchor.left() + g.width >= W - 8) g.left = W - 8 - g.width;
    if (!pointerX) {
        g.arrowX = anchor.left() + 0.3 * anchor.width() - g.left;
    } else {
        const double d = *pointerX - g.left;
        if (d > g.width - 16) {
            // Shifts the picker right so that the arrow stays under the pointer but 16 px from the
            // edge. With left 100, width 300 and pointer 390, d is 290, so left becomes 106 and
            // the arrow 284.
            g.left = std::min(g.left + d - (g.width - 16), W - 8 - g.width);
            g.arrowX = g.width - 16;
        } else {
            g.arrowX = d;
        }
    }
    // A low anchor or a pointer left of the picker can make these negative, so both end at zero.
    g.maxHeight = std::max(g.maxHeight, 0.0);
    g.arrowX = std::max(g.arrowX, 0.0);
    return g;
}

}  // namespace tl
