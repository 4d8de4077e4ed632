#pragma once
// The one way to read and write recipes of the four kinds. Published recipes and drafts share
// each kind's backend table. Reads come from the local copy of those tables (dictionary rows the
// dictionary pull refreshes); a single recipe missing there is fetched from the backend. Writes
// go straight to the backend, with no offline queue, and the row it returns replaces the local
// copy at once, so the writing device sees its change before the next pull.
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/recipe_model.h"
#include "services/orchard/recipe_selection.h"
#include "utils/json.h"

namespace tl {
class BackendClient;
class LocalDatabase;
}  // namespace tl

namespace tl::orchard {

/// Filters of a list of published recipes; a filter not given looks at nothing.
struct RecipeListFilter {
    std::optional<QString> speciesId;
    std::optional<QString> cultivarId{};
    std::optional<QString> region{};
    int limit = 50;
};

class RecipeRepository {
public:
    virtual ~RecipeRepository() = default;

    // Each kind's operations in the row form; the named operations below convert the rows.
    /// Published recipes that fit the filters, best rated first, then most adopted.
    virtual QCoro::Task<QList<Json>> listRows(RecipeKind kind, RecipeListFilter filter) = 0;
    /// The readable recipe with that id, published or not; none when there is none.
    virtual QCoro::Task<std::optional<Json>> getRow(RecipeKind kind, QString id) = 0;
    /// The current user's unpublished recipes, most recently changed first.
    virtual QCoro::Task<QList<Json>> myDraftRows(RecipeKind kind) = 0;
    /// Creates (an empty id gets a new one) or overwrites the recipe; the row as stored.
    virtual QCoro::Task<Json> upsertRow(RecipeKind kind, RecipeMeta meta, Json kindColumns) = 0;
    virtual QCoro::Task<void> deleteRecipe(RecipeKind kind, QString id) = 0;
    /// Marks the recipe published; fails when the backend updates no row.
    virtual QCoro::Task<void> publishRecipe(RecipeKind kind, QString id) = 0;
    /// Rates the recipe through the backend's rate_recipe; the new rating's id. A refusal of the
    /// backend (the 3-day wait among them) fails with the backend's own message.
    virtual QCoro::Task<QString> rate(RecipeKind kind, qint64 rating, QString recipeId, std::optional<QString> reviewText = {},
                                      std::optional<QString> treeId = {}) = 0;
    /// The 20 newest ratings of the recipe, newest first.
    virtual QCoro::Task<QList<RecipeRating>> listRatings(RecipeKind kind, QString recipeId) = 0;

    QCoro::Task<QList<SoilRecipe>> listSoilRecipes(RecipeListFilter filter = {});
    QCoro::Task<QList<FeedingRecipe>> listFeedingRecipes(RecipeListFilter filter = {});
    QCoro::Task<QList<PruningRecipe>> listPruningRecipes(RecipeListFilter filter = {});
    QCoro::Task<QList<RepotRecipe>> listRepotRecipes(RecipeListFilter filter = {});

    QCoro::Task<std::optional<SoilRecipe>> getSoilRecipe(QString id);
    QCoro::Task<std::optional<FeedingRecipe>> getFeedingRecipe(QString id);
    QCoro::Task<std::optional<PruningRecipe>> getPruningRecipe(QString id);
    QCoro::Task<std::optional<RepotRecipe>> getRepotRecipe(QString id);

    QCoro::Task<QList<SoilRecipe>> myDraftSoilRecipes();
    QCoro::Task<QList<FeedingRecipe>> myDraftFeedingRecipes();
    QCoro::Task<QList<PruningRecipe>> myDraftPruningRecipes();
    QCoro::Task<QList<RepotRecipe>> myDraftRepotRecipes();

    QCoro::Task<SoilRecipe> upsertSoilRecipe(SoilRecipe recipe);
    QCoro::Task<FeedingRecipe> upsertFeedingRecipe(FeedingRecipe recipe);
    QCoro::Task<PruningRecipe> upsertPruningRecipe(PruningRecipe recipe);
    QCoro::Task<RepotRecipe> upsertRepotRecipe(RepotRecipe recipe);

    QCoro::Task<void> deleteSoilRecipe(QString id) { return deleteRecipe(RecipeKind::soil, std::move(id)); }
    QCoro::Task<void> deleteFeedingRecipe(QString id) { return deleteRecipe(RecipeKind::feeding, std::move(id)); }
    QCoro::Task<void> deletePruningRecipe(QString id) { return deleteRecipe(RecipeKind::pruning, std::move(id)); }
    QCoro::Task<void> deleteRepotRecipe(QString id) { return deleteRecipe(RecipeKind::repot, std::move(id)); }

    QCoro::Task<void> publishSoilRecipe(QString id) { return publishRecipe(RecipeKind::soil, std::move(id)); }
    QCoro::Task<void> publishFeedingRecipe(QString id) { return publishRecipe(RecipeKind::feeding, std::move(id)); }
    QCoro::Task<void> publishPruningRecipe(QString id) { return publishRecipe(RecipeKind::pruning, std::move(id)); }
    QCoro::Task<void> publishRepotRecipe(QString id) { return publishRecipe(RecipeKind::repot, std::move(id)); }
};

class RecipeRepositoryImpl : public RecipeRepository {
public:
    RecipeRepositoryImpl(BackendClient *client, LocalDatabase *db);

    QCoro::Task<QList<Json>> listRows(RecipeKind kind, RecipeListFilter filter) override;
    QCoro::Task<std::optional<Json>> getRow(RecipeKind kind, QString id) override;
    QCoro::Task<QList<Json>> myDraftRows(RecipeKind kind) override;
    QCoro::Task<Json> upsertRow(RecipeKind kind, RecipeMeta meta, Json kindColumns) override;
    QCoro::Task<void> deleteRecipe(RecipeKind kind, QString id) override;
    QCoro::Task<void> publishRecipe(RecipeKind kind, QString id) override;
    QCoro::Task<QString> rate(RecipeKind kind, qint64 rating, QString recipeId, std::optional<QString> reviewText = {},
                              std::optional<QString> treeId = {}) override;
    QCoro::Task<QList<RecipeRating>> listRatings(RecipeKind kind, QString recipeId) override;

    /// The meta columns a write sends: a new UUID v4 for an empty id, the current user for a
    /// record without author. The backend-kept columns are never sent.
    Json metaPayload(const RecipeMeta &meta) const;

private:
    QCoro::Task<QList<Json>> _localRows(QString table);
    QCoro::Task<void> _patchDict(QString table, Json row);
    QCoro::Task<void> _deleteFromDict(QString table, QString id);
    QCoro::Task<void> _replaceDict(QString table, QString withoutId, std::optional<Json> added);

    BackendClient *_client;
    LocalDatabase *_db;
};

}  // namespace tl::orchard
