#pragma once
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

class ToolNames {
public:
    /// The canonical core-tool name for a name in any letter case, or none. No other
    /// normalisation: spaces, dashes and underscores are significant.
    static std::optional<QString> aliasToolNameToTl(const QString &name);
    /// Maps each listed name through the table; names without a canonical form are dropped.
    static QSet<QString> canonicalToolSet(const QStringList &names);
};

}  // namespace tl
