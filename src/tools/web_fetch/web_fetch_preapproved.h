#pragma once
#include <QString>

namespace tl {

/// Whether the host (lower case) and path belong to a documentation site whose pages may be
/// fetched without asking and returned as they are when they are Markdown.
bool isPreapprovedWebFetchHost(const QString &host, const QString &path);

}  // namespace tl
