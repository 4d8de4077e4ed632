#pragma once
// One care task the auxiliary model proposes for a tree, as the user reviews it before the chosen
// ones become manual care tasks in one batch. It lives only in memory; its id names the entry in
// the review list and is never stored.
#include <QDateTime>
#include <QString>

#include <optional>

#include "services/orchard/recipe_model.h"
#include "utils/json.h"

namespace tl::orchard {

struct TaskProposal {
    QString id;
    QString treeId;
    QString title;
    std::optional<QString> notes;
    /// Local midnight of the day it is due.
    QDateTime dueDate;
    std::optional<qint64> repeatEveryDays;
    std::optional<RecipeKind> sourceRecipeKind;
    /// The tree's selected recipe of that kind.
    std::optional<QString> sourceRecipeId;
    bool selected = true;

    /// The local calendar date of the due date: "2024-03-05".
    QString dueDateIsoDate() const;
    Json toJson() const;
    /// "TaskProposal(id: …, treeId: …, …)".
    QString toString() const;
    bool operator==(const TaskProposal &) const = default;
};

}  // namespace tl::orchard
