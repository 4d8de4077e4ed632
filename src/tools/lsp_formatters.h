#pragma once
// The plain-text reports the model reads for the language-server operations, one formatter per
// operation, with the shared routines for paths, positions, symbol kinds and plurals. Missing or
// ill-typed fields give neutral texts; the few shapes that cannot be read throw.
#include <QString>

#include "utils/json.h"

namespace tl {

QString formatGoToDefinitionResult(const Json &answer, const QString &cwd);
QString formatFindReferencesResult(const Json &answer, const QString &cwd);
QString formatHoverResult(const Json &answer);
QString formatDocumentSymbolResult(const Json &answer, const QString &cwd);
QString formatWorkspaceSymbolResult(const Json &answer, const QString &cwd);
QString formatPrepareCallHierarchyResult(const Json &answer, const QString &cwd);
QString formatIncomingCallsResult(const Json &answer, const QString &cwd);
QString formatOutgoingCallsResult(const Json &answer, const QString &cwd);

QString formatUri(const Json &uri, const QString &cwd);
QString formatLocation(const Json &location, const QString &cwd);
/// A LocationLink becomes a Location; any other object is returned unchanged; a non-object throws.
Json toLocation(const Json &item);
bool isLocationLink(const Json &value);
QString symbolKindToString(const Json &kind);
/// A file URI's path; none when the text is not a file URI.
std::optional<QString> lspUriToFilePath(const QString &uri);

}  // namespace tl
