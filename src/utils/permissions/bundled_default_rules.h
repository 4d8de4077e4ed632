#pragma once
// The lowest rule layer, built from constants rather than read from settings: the domain tools
// and the skill tool run without questions, the web fetcher may read a fixed list of
// documentation sites, and the file tools may neither read secret files nor write the
// application's own transcripts, memory index and agent-memory snapshots.
#include <QStringList>

#include "utils/permissions/permission_rules.h"

namespace tl {

/// The documentation hosts the web fetcher may read without asking (88 entries).
const QStringList &bundledDocumentationSites();
/// Whether a page at `host` and `path` is on one of those sites: a bare entry names a host, an
/// entry with a path names that path and what lies below it.
bool isBundledDocumentationSite(const QString &host, const QString &path);

/// A fresh rule set on every call: 129 allow rules, 34 deny rules, no ask rule.
PermissionRuleSet bundledDefaultRules();

}  // namespace tl
