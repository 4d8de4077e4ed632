#pragma once
// The tool the model calls as "session_search_tool": genuine user and assistant text of the
// project's earlier conversations, read line by line from the transcript files, newest first.
#include "tool.h"

namespace tl {

class SessionSearchTool : public DataOnlyAiTool {
public:
    /// Returns the sessions folder of the conversation's project (throws without a signed-in user).
    using SessionsFolderProvider = std::function<QString()>;

    explicit SessionSearchTool(SessionsFolderProvider sessionsFolder);

    QString name() const override { return QStringLiteral("session_search_tool"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override { return QStringLiteral("search past chat conversations"); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::search; }
    bool isReadOnlyTool() const override { return true; }
    QString userFacingName(const Json &) const override { return QStringLiteral("Recall"); }

    bool isResultTruncated(const Json &envelope) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

    /// The text around the needle's first occurrence: whole up to 320 code units, else 160 on
    /// each side with "…" where cut.
    static QString excerpt(const QString &text, const QString &needle);

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    SessionsFolderProvider _sessionsFolder;
};

}  // namespace tl
