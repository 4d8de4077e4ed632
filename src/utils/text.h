#pragma once
// Text lengths in the system are counted in UTF-16 code units (QString's own unit).
#include <QString>

namespace tl {
/// The first `maxUnits` code units of `text`, never splitting a surrogate pair: when the cut
/// would fall between a high and a low surrogate, one unit fewer is kept.
QString cutUtf16(const QString &text, qsizetype maxUnits);
/// `text` when it has at most `maxUnits` units; otherwise the first maxUnits-1 units (one
/// fewer before a split surrogate pair) followed by "…", so the result has at most maxUnits.
QString ellipsize(const QString &text, qsizetype maxUnits);
/// The last `maxUnits` code units, never starting on a low surrogate.
QString tailUtf16(const QString &text, qsizetype maxUnits);
/// Formats a byte count: "N B" below 1024, "x.y KB" below 1 MiB, else "x.y MB".
QString formatByteSize(qint64 bytes);
/// ECMAScript's white space and line terminators (what "\s" matches).
bool isEcmaWhitespace(QChar c);
/// String.prototype.trim: removes ECMAScript white space at both ends.
QString ecmaTrim(const QString &text);
/// Text another party chose, as one plain line to show: format characters (direction overrides,
/// invisible joiners) go, control characters and line breaks become blanks, and runs of blanks
/// become one, so that what is shown is what was written.
QString plainLine(const QString &text);
}  // namespace tl
