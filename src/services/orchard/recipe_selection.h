#pragma once
// Which recipe a tree follows for each kind, and the user's ratings of recipes. A selection is
// written to the backend first and mirrored at once into the user's local generic rows, which
// every read uses (the sync keeps the mirror current from other devices). Ratings are written
// only through the backend's rate_recipe, which refuses them until the recipe has been in use
// for 3 days, and are read straight from the backend.
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/recipe_model.h"
#include "utils/json.h"

namespace tl {
class BackendClient;
class LocalDatabase;
class LocalDatabaseWatch;
}  // namespace tl

namespace tl::orchard {

inline constexpr const char *kRecipeSelectionsTable = "orchard_tree_recipe_selections";
inline constexpr const char *kRecipeRatingsTable = "orchard_recipe_ratings";
/// The days a selection must have been in use before its recipe may be rated.
inline constexpr qint64 kRatingWaitingDays = 3;

/// The kind of a row's "recipe_kind": a missing or unknown value reads as soil.
RecipeKind recipeKindOfRow(const Json &row);

struct TreeRecipeSelection {
    QString id;
    QString userId;
    QString treeId;
    RecipeKind recipeKind = RecipeKind::soil;
    QString recipeId;
    std::optional<QString> notes;
    QDateTime selectedAt;  // when the current recipe was (re)selected: the rating wait counts from here
    QDateTime updatedAt;

    /// A backend row, or the JSON of its local mirror (the same snake_case keys).
    static TreeRecipeSelection fromRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const TreeRecipeSelection &) const = default;
};

struct RecipeRating {
    QString id;
    QString userId;
    RecipeKind recipeKind = RecipeKind::soil;
    QString recipeId;
    std::optional<QString> treeId;
    qint64 rating = 0;  // 1 to 5 stars
    std::optional<QString> reviewText;
    std::optional<qint64> usedDurationDays;  // filled by the backend
    QDateTime createdAt;
    QDateTime updatedAt;

    static RecipeRating fromRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const RecipeRating &) const = default;
};

/// Whole days from `selectedAt` to `now`, truncated toward zero.
qint64 daysInUse(const QDateTime &selectedAt, const QDateTime &now = QDateTime::currentDateTimeUtc());
/// The days left before a rating is offered: 3 minus the days in use, never below 0.
qint64 ratingUnlocksInDays(const QDateTime &selectedAt, const QDateTime &now = QDateTime::currentDateTimeUtc());

/// What a tree follows, one optional recipe per kind.
struct SelectedRecipesSnapshot {
    std::optional<SoilRecipe> soil;
    std::optional<FeedingRecipe> feeding;
    std::optional<PruningRecipe> pruning;
    std::optional<RepotRecipe> repot;
    bool isEmpty() const { return !soil && !feeding && !pruning && !repot; }
    bool operator==(const SelectedRecipesSnapshot &) const = default;
};

/// Writes one backend row of the selections into the user's local mirror, at the row's version.
QCoro::Task<void> mirrorSelectionRow(LocalDatabase &db, Json row);
/// Keeps selections the backend removed for good deleted here, each at the version it was read
/// at: no deletion of them ever comes down, and no copy a pull read before is newer than that.
QCoro::Task<void> mirrorRemovedSelections(LocalDatabase &db, Json rows);

class RecipeRepository;
/// The recipes the selections name, one after another; a recipe not found leaves its slot empty.
QCoro::Task<SelectedRecipesSnapshot> buildSelectedRecipesSnapshot(QList<TreeRecipeSelection> selections,
                                                                  std::shared_ptr<const RecipeRepository> recipes);

class RecipeSelectionRepository {
public:
    virtual ~RecipeSelectionRepository() = default;
    /// Makes the tree use the recipe for that kind; the selection's id. Throws StateError
    /// "Not authenticated" without a signed-in user.
    virtual QCoro::Task<QString> select(RecipeKind kind, QString recipeId, QString treeId, std::optional<QString> notes = {}) const = 0;
    /// Clears the tree's selection of that kind; nothing selected is no error.
    virtual QCoro::Task<void> unselect(RecipeKind kind, QString treeId) const = 0;
    /// Newest selection first.
    virtual QCoro::Task<QList<TreeRecipeSelection>> listForTree(QString treeId) const = 0;
    virtual QCoro::Task<std::optional<TreeRecipeSelection>> getActive(RecipeKind kind, QString treeId) const = 0;
    /// Calls back with `listForTree`'s list now and after every change of the mirror; none
    /// without a signed-in user.
    virtual std::unique_ptr<LocalDatabaseWatch> watchForTree(QString treeId,
                                                             std::function<void(const QList<TreeRecipeSelection> &)> onList) const = 0;
};

class RecipeSelectionRepositoryImpl : public RecipeSelectionRepository {
public:
    RecipeSelectionRepositoryImpl(BackendClient *client, LocalDatabase *db) : _client(client), _db(db) {}

    QCoro::Task<QString> select(RecipeKind kind, QString recipeId, QString treeId, std::optional<QString> notes = {}) const override;
    QCoro::Task<void> unselect(RecipeKind kind, QString treeId) const override;
    QCoro::Task<QList<TreeRecipeSelection>> listForTree(QString treeId) const override;
    QCoro::Task<std::optional<TreeRecipeSelection>> getActive(RecipeKind kind, QString treeId) const override;
    std::unique_ptr<LocalDatabaseWatch> watchForTree(QString treeId,
                                                     std::function<void(const QList<TreeRecipeSelection> &)> onList) const override;

private:
    BackendClient *_client;
    LocalDatabase *_db;
};

}  // namespace tl::orchard
