#pragma once
// The care diary's tools: orchard_log_care appends one care action to a tree, and
// orchard_query_care_logs reads the newest entries of one tree or of the whole orchard. Also the
// writing of a newly registered tree's earlier care, item by item.
#include <functional>
#include <memory>

#include "services/orchard/care_log_repository.h"
#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

/// The nine actions' database texts, in declaration order (a schema's enum).
Json careActionEnum();

/// Writes one earlier care event of a new tree: "action_type" (required, a database text),
/// "performed_at" (ISO-8601, now in UTC when absent), "notes", "metrics" (a prune's intensity
/// other than major, heavy or light is dropped). Returns {"log_id", "action", "performed_at"};
/// throws on anything it cannot read.
QCoro::Task<Json> persistInitialCareLog(const CareLogRepository &careLogs, Json item, QString treeId, QString userId);

/// Hands every item of a list argument to `persist`, one after another, so that each is stored
/// or listed as failed on its own: {"created_count", "failed_count", "created", "failed"}
/// ("failed" only when not empty), each entry led by the item's "index". None when the
/// argument is no list or no item was handled.
QCoro::Task<std::optional<Json>> persistEachItem(Json items, std::function<QCoro::Task<Json>(Json item)> persist);

struct LogCareActionDeps {
    std::shared_ptr<const CareLogRepository> careLogs;
    std::shared_ptr<const TreeRepository> trees;
    std::function<std::optional<QString>()> currentUserId;
};
extern const OrchardToolSpec<LogCareActionDeps> kLogCareActionSpec;
using LogCareActionTool = DeclaredOrchardTool<LogCareActionDeps, kLogCareActionSpec>;

struct QueryCareLogsDeps {
    std::shared_ptr<const CareLogRepository> careLogs;
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
};
extern const OrchardToolSpec<QueryCareLogsDeps> kQueryCareLogsSpec;
using QueryCareLogsTool = DeclaredOrchardTool<QueryCareLogsDeps, kQueryCareLogsSpec>;

/// The plant-care feature's tools, log first.
std::vector<AiToolPtr> buildCareLogTools(std::shared_ptr<const CareLogRepository> careLogs, std::shared_ptr<const TreeRepository> trees,
                                         std::shared_ptr<const SpeciesRepository> species,
                                         std::function<std::optional<QString>()> currentUserId);

}  // namespace tl::orchard
