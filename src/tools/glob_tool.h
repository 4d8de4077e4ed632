#pragma once
// The tool the model calls as "Glob": files found by a glob pattern below one or more search
// roots, through the conversation's search engine.
#include "services/search/search_types.h"
#include "tool.h"
#include "tools/search_tool_common.h"
#include "tools/tool_path_resolver.h"

namespace tl {

class GlobTool : public DataOnlyAiTool {
public:
    GlobTool(SearchEnginePtr engine, ToolPathResolver resolver, SearchUserIdProvider currentUserId,
             OrphanCacheGlobsProvider orphanCacheGlobs = {});

    QString name() const override { return QStringLiteral("Glob"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override { return QStringLiteral("find files by name pattern or wildcard"); }
    bool isReadOnlyTool() const override { return true; }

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

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    SearchEnginePtr _engine;
    ToolPathResolver _resolver;
    SearchUserIdProvider _currentUserId;
    OrphanCacheGlobsProvider _orphanCacheGlobs;
};

/// The card's list of found files from a result's "search_files"; none when no entry is valid.
std::optional<std::vector<SearchFileHit>> searchFileHitsOf(const Json &data);

}  // namespace tl
