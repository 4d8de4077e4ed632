#include "tools/web_fetch/web_fetch_preapproved.h"

#include "utils/permissions/bundled_default_rules.h"

namespace tl {

bool isPreapprovedWebFetchHost(const QString &host, const QString &path) {
    // One list with the permission engine's default allow rules, so both always agree.
    for (const QString &entry : bundledDocumentationSites()) {
        const qsizetype slash = entry.indexOf(u'/');
        if (slash < 0) {
            if (entry == host) return true;
            continue;
        }
        const QString prefix = entry.mid(slash);
        if (entry.left(slash) == host && (path == prefix || path.startsWith(prefix + u'/'))) return true;
    }
    return false;
}

}  // namespace tl
