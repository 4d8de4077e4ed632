#include "utils/permissions/web_fetch_url.h"

#include <QStringList>

namespace tl {
namespace {

// Removes "." and ".." segments as a server resolves them; ".." never climbs above the root.
QString withoutDotSegments(const QString &path) {
    const QStringList segments = path.split(u'/');
    QStringList kept;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        if (segment != u"." && segment != u"..") {
            kept.append(segment);
            continue;
        }
        if (segment == u".." && kept.size() > 1) kept.removeLast();
        if (i + 1 == segments.size()) kept.append(QString());  // "/a/b/.." names the folder "/a/"
    }
    return kept.join(u'/');
}

}  // namespace

QUrl normalizedWebFetchUrl(const QString &text) {
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return url;
    // Decoded mode keeps a "%" that the decoding produced as a literal character, so the path
    // is decoded exactly once.
    url.setPath(withoutDotSegments(url.path(QUrl::FullyDecoded)), QUrl::DecodedMode);
    return url;
}

}  // namespace tl
