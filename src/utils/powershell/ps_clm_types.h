#pragma once
// The .NET types PowerShell's ConstrainedLanguage mode permits: the only types a command may
// use (as literal, constraint or New-Object argument) without a question.
#include <QSet>
#include <QString>

namespace tl {

/// Lower-case, one array suffix dropped, generic arguments cut, trimmed.
QString normalizeTypeName(const QString &name);
const QSet<QString> &clmAllowedTypes();

}  // namespace tl
