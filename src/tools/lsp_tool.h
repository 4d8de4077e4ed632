#pragma once
// The tool the model calls as "LSP": code intelligence from the project's language servers at a
// position of a file (definitions, references, hover, symbols, implementations, call hierarchy),
// reported as plain text with result and file counts for the transcript card.
#include <QSet>
#include <QString>

#include <functional>

#include "tool.h"

namespace tl {

class LspTool : public DataOnlyAiTool {
public:
    /// `root` answers the project's local folder, or the empty text when it has none.
    explicit LspTool(std::function<QString()> root);

    QString name() const override { return QStringLiteral("LSP"); }
    QString userFacingName(const Json &) const override { return QStringLiteral("LSP"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override {
        return QStringLiteral("code intelligence (definitions, references, symbols, hover)");
    }
    bool isEnabled(const CapabilityContext &capability) const override;
    bool isActive(const SessionToolContext &context) const override;
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    bool isDestructive() const override { return false; }
    bool isDeferred() const override { return true; }
    bool requiresUserInteraction() const override { return false; }
    std::optional<QString> getPath(const Json &input) const override;
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QString formatToolResult(const Json &data) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool verbose) const override;

    /// Drops the entries that lie in files git ignores below `root`; failures keep entries.
    static QCoro::Task<Json> filterGitIgnored(Json list, QString operation, QString root);

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    QString _expandPath(const QString &path) const;

    QString root() const { return _root ? _root() : QString(); }
    QString _displayPath(const QString &path) const;

    std::function<QString()> _root;
};

}  // namespace tl
