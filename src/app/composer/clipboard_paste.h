#pragma once
// Pure routines of the composer's paste: cleaning pasted text, finding image files named in it,
// and the pasted-text reference marker that stands in the input for a long paste until sending.
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tl {

inline constexpr int kPastedTextInlineLimit = 800;

/// stripAnsi, line breaks to "\n", tabs to four spaces.
QString normalizePastedText(const QString &text);
/// Removes operating-system-command sequences, control sequences and two-character escapes.
QString stripAnsi(const QString &text);
/// Pieces split at a space before "/" or a drive prefix and at line feeds; blank pieces dropped.
QStringList splitPasteLines(const QString &text);
QString removeOuterQuotes(const QString &text);
bool isPastedImageFileName(const QString &name);
std::optional<QString> asImageFilePath(const QString &text);
inline bool isImageFilePath(const QString &text) { return asImageFilePath(text).has_value(); }
/// Image paths named in the text: absolute ones as they are, bare names resolved against the
/// clipboard's file list by base name.
QStringList imagePathsFromPastedText(const QString &text, const QStringList &clipboardFiles);
/// The absolute paths that exist (any kind of entry, links followed), in order.
QStringList existingLocalFiles(const QStringList &paths);

/// "[Pasted text #n]" or "[Pasted text #n +m lines]".
QString formatPastedTextRef(int n, int lines);
int pastedTextRefNumLines(const QString &text);

struct PastedTextReference {
    int id = 0;
    int index = 0;
    QString match;
    bool operator==(const PastedTextReference &) const = default;
};
std::vector<PastedTextReference> parsePastedTextReferences(const QString &text);
/// Each "[Pasted text #n…]" marker with a stored text replaced by it; others left alone.
QString expandPastedTextRefs(const QString &text, const QMap<int, QString> &refs);

/// The text that stays for the input after the named image files went to the attachments: the
/// pieces that are not image paths, joined by line feeds. Only the names of images that were
/// actually attached (`attached`) are dropped; a name that could not be attached stays.
QString pastedTextWithoutImages(const QString &text, const QStringList &attached, const QStringList &clipboardFiles);

}  // namespace tl
