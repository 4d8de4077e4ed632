/*
 * Turns raw clipboard text into what the composer can use. Text is cleaned of escape sequences and
 * odd line breaks, or cut into pieces that are tested as image names and resolved to paths, with
 * the names already attached taken out of the rest. A second group writes the marker that stands
 * for a long paste, finds such markers again and puts the stored texts back. The functions keep no
 * state; apart from the check for existing files they depend on their arguments alone.
 */
#include "app/composer/clipboard_paste.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tl {

QString stripAnsi(const QString &text) {
    if (!text.contains(QChar(0x1B))) return text;
    static const QRegularExpression osc(QStringLiteral("\\x1B\\][^\\x07\\x1B]*(?:\\x07|\\x1B\\\\)?"));
    static const QRegularExpression csi(QStringLiteral("\\x1B\\[[0-?]*[ -/]*[@-~]"));
    static const QRegularExpression twoChar(QStringLiteral("\\x1B[@-Z\\\\-_]"));
    QString out = text;
    // The order matters: the two-character pattern also matches ESC followed by "]", so run first
    // it would strip just that start of an operating-system command and leave its payload in the
    // text.
    out.remove(osc);
    out.remove(csi);
    out.remove(twoChar);
    return out;
}

QString normalizePastedText(const QString &text) {
    QString out = stripAnsi(text);
    // Pairs go before lone carriage returns; the other way round "a\r\nb" would end up with two
    // line feeds.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    out.replace(u'\t', QStringLiteral("    "));
    return out;
}

QStringList splitPasteLines(const QString &text) {
    // The lookahead leaves the slash or drive letter with the next piece: "/a/b.png /c/d.png"
    // gives two paths, while "/a/my pic.png" stays whole.
    static const QRegularExpression cut(QStringLiteral(" (?=/|[A-Za-z]:\\\\)"));
    QStringList pieces;
    for (const QString &part : text.split(cut))
        for (const QString &line : part.split(u'\n'))
            if (!line.trimmed().isEmpty()) pieces << line;
    return pieces;
}

QString removeOuterQuotes(const QString &text) {
    // A lone quote character would otherwise count as both the opening and the closing one.
    if (text.size() < 2) return text;
    for (const QChar q : {QChar(u'"'), QChar(u'\'')})
        if (text.startsWith(q) && text.endsWith(q)) return text.mid(1, text.size() - 2);
    return text;
}

bool isPastedImageFileName(const QString &name) {
    const QString lower = name.toLower();
    for (const char *ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp"})
        if (lower.endsWith(QLatin1String(ext))) return true;
    return false;
}

std::optional<QString> asImageFilePath(const QString &text) {
    const QString path = removeOuterQuotes(text.trimmed());
    if (!isPastedImageFileName(path)) return std::nullopt;
    return path;
}

namespace {
// Judges by spelling alone and accepts drive and "\\\\" prefixes on every platform; whether the
// file exists is left to existingLocalFiles.
bool isAbsolutePastedPath(const QString &path) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
    return path.startsWith(u'/') || path.startsWith(QStringLiteral("\\\\")) || drive.match(path).hasMatch();
}
QString pastedBaseName(const QString &path) {
    QString p = path;
    p.replace(u'\\', u'/');
    return p.mid(p.lastIndexOf(u'/') + 1);
}
}  // namespace

QStringList imagePathsFromPastedText(const QString &text, const QStringList &clipboardFiles) {
    QStringList out;
    for (const QString &piece : splitPasteLines(text)) {
        const QString name = removeOuterQuotes(piece.trimmed());
        if (!isPastedImageFileName(name)) continue;
        if (isAbsolutePastedPath(name)) {
            out << name;
            continue;
        }
        // The first file with exactly this base name wins. A bare name that matches none is
        // dropped, as is a relative path with a folder in it, since a base name holds no
        // separator.
        for (const QString &file : clipboardFiles)
            if (pastedBaseName(file) == name) {
                out << file;
                break;
            }
    }
    return out;
}

QStringList existingLocalFiles(const QStringList &paths) {
    QStringList out;
    for (const QString &path : paths)
        if (QDir::isAbsolutePath(path) && QFileInfo::exists(path)) out << path;
    return out;
}

QString formatPastedTextRef(int n, int lines) {
    return QStringLiteral("[Pasted text #") + QString::number(n) +
           (lines >= 1 ? QStringLiteral(" +") + QString::number(lines) + QStringLiteral(" lines]") : QStringLiteral("]"));
}

// Counts line breaks, not lines: "a\nb" gives 1, and "\r\n" counts once.
int pastedTextRefNumLines(const QString &text) {
    int count = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'\r') {
            ++count;
            if (i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
        } else if (text.at(i) == u'\n') {
            ++count;
        }
    }
    return count;
}

std::vector<PastedTextReference> parsePastedTextReferences(const QString &text) {
    static const QRegularExpression marker(
        QStringLiteral("\\[(?:Pasted text|Image|\\.\\.\\.Truncated text) #(\\d+)(?: ?\\+\\d+ lines)?\\.*\\]"));
    std::vector<PastedTextReference> out;
    QRegularExpressionMatchIterator it = marker.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        bool ok = false;
        int id = m.captured(1).toInt(&ok);
        // A number too large for int becomes 0 and is skipped below, like a written "#0".
        if (!ok) id = 0;
        if (id < 1) continue;
        out.push_back({id, int(m.capturedStart()), m.captured(0)});
    }
    return out;
}

QString expandPastedTextRefs(const QString &text, const QMap<int, QString> &refs) {
    if (refs.isEmpty() || !text.contains(QStringLiteral("[Pasted text #"))) return text;
    QString out = text;
    const std::vector<PastedTextReference> found = parsePastedTextReferences(text);
    // Going from the last marker to the first keeps the earlier indexes valid while the length
    // changes. Markers inside an inserted text are not expanded, as the list was made from the
    // original text.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (!it->match.startsWith(QStringLiteral("[Pasted text #")) || !refs.contains(it->id)) continue;
        out.replace(it->index, it->match.size(), refs.value(it->id));
    }
    return out;
}

QString pastedTextWithoutImages(const QString &text, const QStringList &attached, const QStringList &clipboardFiles) {
    QStringList kept;
    for (const QString &piece : splitPasteLines(text)) {
        if (isImageFilePath(piece)) {
            const QStringList resolved = imagePathsFromPastedText(piece, clipboardFiles);
            if (!resolved.isEmpty() && attached.contains(resolved.first())) continue;
        }
        kept << piece;
    }
    return kept.join(u'\n');
}

}  // namespace tl
