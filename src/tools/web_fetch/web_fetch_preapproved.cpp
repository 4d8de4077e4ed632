#include "tools/web_fetch/web_fetch_preapproved.h"

#include "utils/permissions/bundled_default_rules.h"

namespace tl {

// One list with the permission engine's default allow rules, so both always agree.
bool isPreapprovedWebFetchHost(const QString &host, const QString &path) { return isBundledDocumentationSite(host, path); }

}  // namespace tl
