#pragma once
// The tool the model calls as "Grep": file contents searched with a regular expression through
// the conversation's search engine. Its schema and description depend on whether that engine
// runs ripgrep, decided once when the tool is built.
#include "services/search/search_types.h"
#include "tool.h"
#include "tools/search_tool_common.h"
#include "tools/tool_path_resolver.h"

namespace tl {

class GrepTool : public DataOnlyAiTool {
public:
    GrepTool(SearchEnginePtr engine, ToolPathResolver resolver, SearchUserIdProvider currentUserId,
             OrphanCacheGlobsProvider orphanCacheGlobs = {});

    QString name() const override { return QStringLiteral("Grep"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override { return QStringLiteral("search file contents with regex (ripgrep)"); }
    qint64 maxResultSizeChars() const override { return 1000000; }
    bool isReadOnlyTool() const override { return true; }
    QString userFacingName(const Json &) const override { return QStringLiteral("Search"); }

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QString formatToolResult(const Json &data) const override;
    bool isResultTruncated(const Json &envelope) const override;
    std::optional<QString> getPath(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

    bool usesRipgrep() const { return _usesRipgrep; }

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    SearchEnginePtr _engine;
    ToolPathResolver _resolver;
    SearchUserIdProvider _currentUserId;
    OrphanCacheGlobsProvider _orphanCacheGlobs;
    bool _usesRipgrep = false;
};

}  // namespace tl
