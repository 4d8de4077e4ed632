#pragma once
// The user's personal recipe collection. Recipes live in the backend table "cooking_recipes":
// every write goes to the backend first and the row it returns is mirrored into the local generic
// rows, from which every read comes (the generic sync fills and keeps that mirror live too). The
// columns hold the id, the owner, the name and the times; every other field is nested in the row's
// "entity_json" object.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
class LocalDatabase;
class LocalDatabaseWatch;

inline const QString kCookingRecipeTable = QStringLiteral("cooking_recipes");

enum class CookingDifficulty { easy, medium, hard };
QString cookingDifficultyName(CookingDifficulty difficulty);
/// The value of that name in any letter case; any other text gives `easy`.
CookingDifficulty cookingDifficultyFromString(const QString &text);
/// "简单", "中等", "困难".
QString cookingDifficultyLabel(CookingDifficulty difficulty);

struct IngredientItem {
    QString name;
    QString amount;  // with its unit, free text; may be empty
    bool operator==(const IngredientItem &) const = default;
    Json toJson() const;
    /// Both keys must hold text.
    static IngredientItem fromJson(const Json &json);
};

struct CookingRecipe {
    QString id;
    QString userId;
    QString name;
    std::optional<QString> description;  // the cooking tips
    QList<IngredientItem> ingredients;   // the first two are the main ingredients
    QStringList steps;
    qint64 prepTimeMinutes = 0;
    qint64 cookTimeMinutes = 0;
    CookingDifficulty difficulty = CookingDifficulty::easy;
    QStringList appliances;
    /// The teaching-video note of the detail page (a link or a description); kept with the recipe
    /// so that saving the recipe never drops it.
    std::optional<QString> videoNote;
    std::optional<qint64> userSeq;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const CookingRecipe &) const = default;

    /// The backend row: id, user_id, name, entity_json (every other field), the three times.
    Json toSupabaseRow() const;
    /// A row whose "entity_json" is no object reads as a recipe with no details; a missing id,
    /// owner, name or time throws.
    static CookingRecipe fromSupabaseRow(const Json &row);
    QString toString() const;
};

class CookingRecipeRepository {
public:
    virtual ~CookingRecipeRepository() = default;
    using RecipesCallback = std::function<void(const QList<CookingRecipe> &)>;
    using ErrorCallback = std::function<void(const QString &)>;

    /// Stores a new recipe as the signed-in user's; the recipe as the backend returned it.
    virtual QCoro::Task<CookingRecipe> createRecipe(CookingRecipe recipe) = 0;
    /// The user's live recipes, newest first (none signed in: empty).
    virtual QCoro::Task<QList<CookingRecipe>> getAllRecipes() = 0;
    /// The same list on every change of the mirror; none signed in: no watch and no list. A
    /// mirror row that does not decode fails that emission (`onError`).
    virtual std::unique_ptr<LocalDatabaseWatch> watchAllRecipes(RecipesCallback onRecipes, ErrorCallback onError) = 0;
    /// Writes the whole recipe back (the caller sets `updatedAt`).
    virtual QCoro::Task<void> updateRecipe(CookingRecipe recipe) = 0;
    /// Soft delete: the backend's "deleted_at", then the mirror row.
    virtual QCoro::Task<void> deleteRecipe(QString id) = 0;
};

class CookingRecipeRepositoryImpl : public CookingRecipeRepository {
public:
    CookingRecipeRepositoryImpl(BackendClient *client, LocalDatabase *db);

    QCoro::Task<CookingRecipe> createRecipe(CookingRecipe recipe) override;
    QCoro::Task<QList<CookingRecipe>> getAllRecipes() override;
    std::unique_ptr<LocalDatabaseWatch> watchAllRecipes(RecipesCallback onRecipes, ErrorCallback onError) override;
    QCoro::Task<void> updateRecipe(CookingRecipe recipe) override;
    QCoro::Task<void> deleteRecipe(QString id) override;

private:
    std::optional<QString> _uid() const;

    BackendClient *_client;
    LocalDatabase *_db;
};

}  // namespace tl
