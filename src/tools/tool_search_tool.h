#pragma once
// The tool the model calls as "ToolSearch": finds deferred tools by exact name, by a
// "select:" list or by keywords, and marks what it found as discovered so that the next model
// request carries their full definitions.
#include "tool.h"

#include <QSet>

namespace tl {

class ToolRegistry;

class ToolSearchTool : public DataOnlyAiTool {
public:
    using RegistryProvider = std::function<const ToolRegistry *()>;
    using DiscoveredSink = std::function<void(const QSet<QString> &names)>;

    ToolSearchTool(RegistryProvider registry, DiscoveredSink discovered);

    QString name() const override { return QStringLiteral("ToolSearch"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    QString formatToolResult(const Json &data) const override;

    /// The names found among `deferred` (in registration order) for the query.
    static QStringList search(const QString &query, const std::vector<AiToolPtr> &deferred, qint64 maxResults);
    /// The keyword score of one tool for the lower-cased terms.
    static int score(const AiTool &tool, const QStringList &terms);

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    RegistryProvider _registry;
    DiscoveredSink _discovered;
};

}  // namespace tl
