#pragma once
// Opens a web address in the user's default browser (not an in-app view).
#include <QString>

#include <functional>

namespace tl {

/// Throws StateError "Failed to open browser for <uri>" when the platform reports failure.
void openUrlInSystemBrowser(const QString &uri);

/// The platform call; tests replace it (an empty function restores the platform's).
using UrlOpener = std::function<bool(const QString &uri)>;
void setUrlOpenerForTesting(UrlOpener opener);

}  // namespace tl
