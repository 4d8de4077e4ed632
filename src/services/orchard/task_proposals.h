#pragma once
// Task proposals: the auxiliary model drafts a month of care tasks for one tree from the tree, its
// selected recipes and its recent care logs; the user keeps the entries they want, and those are
// committed as manual care tasks sharing one batch id, which undo archives as a whole.
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/orchard/care_log_entity.h"
#include "services/orchard/care_schedule.h"
#include "services/orchard/recipe_selection.h"
#include "services/orchard/task_proposal.h"
#include "services/orchard/tree_entity.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

/// What one commit wrote: the batch id (empty when nothing was committed) and the created tasks.
struct CommitResult {
    QString batchId;
    QList<ManualCareTask> tasks;
};

/// What the commits of one review have written so far. A commit that failed part-way leaves its
/// batch id and the written proposals here, so that committing again continues that batch
/// instead of writing the same tasks twice under a second batch.
struct CommitProgress {
    QString batchId;
    QSet<QString> writtenProposalIds;
    QList<ManualCareTask> tasks;
};

class TaskProposalGenerator {
public:
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    using CostAccount = std::function<SessionCostAccumulator *()>;
    TaskProposalGenerator(ModelSource model, CostAccount cost) : _model(std::move(model)), _cost(std::move(cost)) {}

    /// Fails with "请先在设置中配置辅助模型" without a usable auxiliary model; the JSON client's
    /// errors and a wrongly typed answer field reach the caller.
    QCoro::Task<QList<TaskProposal>> generate(QList<CareLogEntity> logs, SelectedRecipesSnapshot snapshot, TreeEntity tree) const;

    static QString systemPrompt();
    static QString userPrompt(const QDateTime &now, const QList<CareLogEntity> &logs, const SelectedRecipesSnapshot &snapshot,
                              const TreeEntity &tree);
    /// The answer's "tasks" as proposals (offsets clamped to 0–365 days, titles cut to 40
    /// characters); a field of the wrong JSON type throws ArgumentError and yields nothing.
    static QList<TaskProposal> parseProposals(const Json &answer, const QDateTime &now, const QString &treeId);

private:
    ModelSource _model;
    CostAccount _cost;
};

class TaskProposalController {
public:
    struct Inputs {
        std::function<QCoro::Task<QList<TreeEntity>>()> trees;
        std::function<QCoro::Task<SelectedRecipesSnapshot>(QString treeId)> selectedRecipes;
        std::function<QCoro::Task<QList<CareLogEntity>>(QString treeId)> careLogs;
        std::shared_ptr<const TaskProposalGenerator> generator;
        std::shared_ptr<const CareScheduleRepository> schedule;
        /// The manual task list changed (a batch was written or archived).
        std::function<void()> tasksChanged;
    };
    explicit TaskProposalController(Inputs inputs) : _in(std::move(inputs)) {}

    /// In the model's order, each with the id of the tree's selected recipe of its kind. Throws
    /// StateError "tree <id> not found" for a tree that is none of the user's.
    QCoro::Task<QList<TaskProposal>> generate(QString treeId) const;
    /// Writes the selected proposals as one batch. With `progress` from an earlier, partly failed
    /// commit of the same review, the batch id is reused and the proposals written then are
    /// skipped; the result holds every task of the batch.
    QCoro::Task<CommitResult> commit(QList<TaskProposal> proposals, std::shared_ptr<CommitProgress> progress = nullptr) const;
    QCoro::Task<void> undoBatch(QString batchId) const;

private:
    Inputs _in;
};

}  // namespace tl::orchard
