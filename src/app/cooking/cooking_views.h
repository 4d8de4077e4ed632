#pragma once
// The cooking domain as the interface sees it, the QML singleton "Cooking": the signed-in user's
// recipe list (pulled once after sign-in, then live from the local mirror), the sidebar's three
// summaries and the condiment red dot, the inventory lists of the appliance and condiment pages,
// a recipe's photos, and the detail page's edits and deletion. It also hands the cooking tools
// the signed-in user's recipe store.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "services/cooking/cooking_recipe.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthScope;
class FeatureSummariesNotifier;
class LocalDatabaseWatch;
class PhotoRepository;
class SignedInScope;
struct DomainToolBuilders;

/// The ingredient editor's lines: "name|amount" (split at the first "|", both trimmed), a line
/// without "|" is a name alone; blank lines and lines without a name are dropped.
QList<IngredientItem> parseIngredientLines(const QString &text);
/// "五花肉 500g", or the name alone when the amount is blank.
QString ingredientText(const IngredientItem &item);
/// The card's ingredient line: "五花肉(500g) · 盐()".
QString cardIngredientsText(const QList<IngredientItem> &items);
/// "库存未记录" without a quantity; else the quantity and, when there is one, a space and the unit.
QString inventoryStockText(const std::optional<double> &quantity, const std::optional<QString> &unit);

class CookingViews : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Cooking)
    QML_SINGLETON
    Q_PROPERTY(bool recipesLoading READ recipesLoading NOTIFY recipesChanged)
    Q_PROPERTY(QString recipesError READ recipesError NOTIFY recipesChanged)
    /// [{id, name, difficulty, difficultyLabel, minutes, ingredients, appliances}], newest first.
    Q_PROPERTY(tl::RowListModelBase *recipeCards READ recipeCards CONSTANT)
    /// Per category ("appliance", "condiment"): {loading, error, rows: [{name, stock, lowStock}]}.
    Q_PROPERTY(QVariantMap inventory READ inventory NOTIFY inventoryChanged)
    /// Per recipe id: {avatar: [...], album: [...]} of {id, thumbnailUrl, storageUrl}.
    Q_PROPERTY(QVariantMap photos READ photos NOTIFY photosChanged)
public:
    /// The composition owns one and hands it to the window's engine (not default-constructible,
    /// so that QML takes that one through create()). `summaries` hears when the sidebar's
    /// cooking summaries may read differently (none: nobody is told).
    explicit CookingViews(QObject *parent, FeatureSummariesNotifier *summaries = nullptr);
    ~CookingViews() override;
    static CookingViews *create(QQmlEngine *engine, QJSEngine *);

    void followAuthScope(AuthScope *auth);
    void setScope(SignedInScope *scope);
    /// The signed-in user's recipe store (none signed out).
    std::shared_ptr<CookingRecipeRepository> repository() const { return _repository; }
    /// Photo deletions go here (default: the signed-in user's photo store).
    void setPhotoStore(std::shared_ptr<PhotoRepository> photos) { _photos = std::move(photos); }

    bool recipesLoading() const { return !_recipes && _recipesError.isEmpty(); }
    QString recipesError() const { return _recipesError; }
    const std::optional<QList<CookingRecipe>> &recipes() const { return _recipes; }
    MapListModel *recipeCards() const { return _recipeCards.get(); }
    QVariantMap inventory() const { return _inventory; }
    QVariantMap photos() const { return _photoMap; }

    /// The sidebar: "N 道"; "N 台" and "N 种" from the inventory counts ("加载中" without them).
    QString recipesSummary() const;
    QString appliancesSummary() const;
    QString condimentsSummary() const;
    /// A condiment is low on stock (as of sign-in).
    bool condimentRedDot() const { return _lowStockCondiments > 0; }

    /// The detail page's view of a recipe (empty when it is not in the list).
    Q_INVOKABLE QVariantMap recipe(const QString &id) const;
    /// Loads one inventory category for its page anew.
    Q_INVOKABLE void loadInventory(const QString &category);
    Q_INVOKABLE void loadPhotos(const QString &recipeId);

    Q_INVOKABLE void saveName(const QString &id, const QString &text);
    Q_INVOKABLE void saveSteps(const QString &id, const QString &text);
    Q_INVOKABLE void saveTips(const QString &id, const QString &text);
    Q_INVOKABLE void saveVideo(const QString &id, const QString &text);
    Q_INVOKABLE void saveIngredients(const QString &id, const QString &mainText, const QString &extraText);
    Q_INVOKABLE void deleteRecipe(const QString &id);

    /// Each saves the changed recipe and answers whether it was saved (a toast says why not).
    QCoro::Task<bool> save(QString id, std::function<std::optional<CookingRecipe>(CookingRecipe)> change);
    /// The recipe first, then its album and avatar photos; a failed recipe delete keeps them.
    QCoro::Task<bool> removeRecipe(QString id);

Q_SIGNALS:
    void recipesChanged();
    void inventoryChanged();
    void photosChanged();
    /// A deletion went through (the detail page goes back).
    void recipeDeleted(const QString &id);

private:
    QCoro::Task<void> start(QPointer<SignedInScope> scope, quint64 generation);
    QCoro::Task<void> loadLowStock(QPointer<SignedInScope> scope, quint64 generation);
    QCoro::Task<void> runInventory(QString category, quint64 generation);
    QCoro::Task<void> runPhotos(QString recipeId, quint64 generation);
    void launchSave(QString id, std::function<std::optional<CookingRecipe>(CookingRecipe)> change);
    void showRecipes(std::optional<QList<CookingRecipe>> recipes, QString error);
    void updateRecipeCards();
    std::optional<CookingRecipe> find(const QString &id) const;

    QMetaObject::Connection _scopeConnection;
    QPointer<FeatureSummariesNotifier> _summaries;
    QPointer<SignedInScope> _scope;
    std::shared_ptr<CookingRecipeRepository> _repository;
    std::shared_ptr<PhotoRepository> _photos;
    std::unique_ptr<QObject> _subscription;
    std::unique_ptr<LocalDatabaseWatch> _watch;
    std::optional<QList<CookingRecipe>> _recipes;
    QString _recipesError;
    std::unique_ptr<MapListModel> _recipeCards;
    QVariantMap _inventory;
    QVariantMap _photoMap;
    int _lowStockCondiments = 0;
    int _lastRecipeCount = 0;
    quint64 _generation = 0;
};

/// Makes the cooking domain's tools work over the recipe store of the scope `currentScope`
/// answers (none signed in: no cooking tools).
void installCookingToolBuilders(DomainToolBuilders &builders, std::function<SignedInScope *()> currentScope);

class GeneralEpisodes;
struct DomainPageSummaries;
/// The sidebar's summaries of the note and cooking pages, read from these two contexts.
DomainPageSummaries domainPageSummaries(GeneralEpisodes *episodes, CookingViews *cooking);

}  // namespace tl
