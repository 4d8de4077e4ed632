#pragma once
#include <QString>
#include <QUrl>

namespace tl {

/// A fetch address as the permission checks and the request both see it: parsed strictly, its
/// path percent-decoded once and its dot segments resolved. Matching the text as written would
/// let "/allowed/../elsewhere" pass a path-scoped entry and then reach "/elsewhere". An address
/// that does not parse comes back invalid.
QUrl normalizedWebFetchUrl(const QString &text);

}  // namespace tl
