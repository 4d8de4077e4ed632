/*
 * Feeds the recipe screens with recipes, stock and photos of the signed-in scope, as plain maps
 * and rows. Each scope change raises a generation number, and loads begun under an earlier one
 * drop their results when they return. Recipes come from a repository watch and pass through
 * showRecipes(), which rebuilds the cards and signals the change. Edits run the other way: a
 * change function is applied to the current recipe, which is written through the repository and
 * then put back into the list. Free functions parse and format ingredient text and supply the
 * recipe tools to the tool builders.
 */
#include "app/cooking/cooking_views.h"

#include <QCoreApplication>
#include <QJSEngine>

#include "app/engine_contexts.h"
#include "app/general/general_episodes.h"
#include "app/guarded_launcher.h"
#include "app/state/domain_providers.h"
#include "app/toast.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/cooking/cooking_recipe_tools.h"
#include "services/domain_data/inventory.h"
#include "services/domain_data/photo_store.h"
#include "services/supabase/backend_client.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl {
namespace {


// Fifteen significant digits hide binary rounding and trailing zeros: 0.1 + 0.2 gives "0.3" and
// 2.0 gives "2".
QString numberText(double value) { return QString::number(value, 'g', 15); }

// Gives null as soon as one link of the chain from scope to database is missing; callers take null
// to mean that recipes cannot be used now. The result is shared so that a coroutine can hold it
// while the scope changes.
std::shared_ptr<CookingRecipeRepository> repositoryOf(SignedInScope *scope) {
    if (!scope || scope->isDisposed() || !scope->config().client || !scope->sync() || !scope->sync()->database()) return nullptr;
    return std::make_shared<CookingRecipeRepositoryImpl>(scope->config().client, scope->sync()->database());
}

QString countText(SignedInScope *scope, InventoryCategory category, const QString &unit) {
    InventorySummary *summary = scope && !scope->isDisposed() ? scope->inventory() : nullptr;
    // Counts not yet there read as loading, while a category missing from loaded counts is shown
    // as zero.
    if (!summary || !summary->counts()) return QStringLiteral("加载中");
    const auto it = summary->counts()->find(category);
    return QString::number(it == summary->counts()->end() ? 0 : it->second) + unit;
}

QVariantList photoRows(const QList<PhotoEntity> &photos) {
    QVariantList out;
    for (const PhotoEntity &p : photos)
        out << QVariantMap{{QStringLiteral("id"), p.id},
                           {QStringLiteral("thumbnailUrl"), p.thumbnailUrl.value_or(QString())},
                           {QStringLiteral("storageUrl"), p.storageUrl}};
    return out;
}

}  // namespace

QList<IngredientItem> parseIngredientLines(const QString &text) {
    QList<IngredientItem> out;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        // Split at the first bar: "鸡蛋|2个" gives name and amount, "盐" a name alone, "a|b|c" the
        // amount "b|c". A line such as "|2个" has no name and is dropped.
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        if (bar < 0) {
            out << IngredientItem{line, QString()};
            continue;
        }
        const QString name = line.left(bar).trimmed();
        if (name.isEmpty()) continue;
        out << IngredientItem{name, line.mid(bar + 1).trimmed()};
    }
    return out;
}

QString ingredientText(const IngredientItem &item) {
    const QString amount = item.amount.trimmed();
    return amount.isEmpty() ? item.name : item.name + QLatin1Char(' ') + amount;
}

QString cardIngredientsText(const QList<IngredientItem> &items) {
    QStringList parts;
    for (const IngredientItem &i : items) parts << i.name + QLatin1Char('(') + i.amount + QLatin1Char(')');
    return parts.join(QStringLiteral(" · "));
}

QString inventoryStockText(const std::optional<double> &quantity, const std::optional<QString> &unit) {
    // No quantity and a quantity of 0 differ: the first reads as not recorded, the second as "0",
    // or "0 kg" with a unit.
    if (!quantity) return QStringLiteral("库存未记录");
    if (unit && !unit->isEmpty()) return numberText(*quantity) + QLatin1Char(' ') + *unit;
    return numberText(*quantity);
}

CookingViews::CookingViews(QObject *parent, FeatureSummariesNotifier *summaries)
    : QObject(parent),
      _summaries(summaries),
      _recipeCards(std::make_unique<MapListModel>(
          QList<QByteArray>{"id", "name", "difficulty", "difficultyLabel", "minutes", "ingredients", "appliances"},
          QStringLiteral("id"))) {
}

CookingViews::~CookingViews() = default;

CookingViews *CookingViews::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<CookingViews>(engine); }

DomainPageSummaries domainPageSummaries(GeneralEpisodes *episodes, CookingViews *cooking) {
    DomainPageSummaries out;
    // The returned functions hold QPointers, so one called after its object is destroyed gives an
    // empty text, or false for the red dot, instead of touching it.
    out.generalEpisodes = [episodes = QPointer<GeneralEpisodes>(episodes)] { return episodes ? episodes->summary() : QString(); };
    const QPointer<CookingViews> views(cooking);
    out.recipes = [views] { return views ? views->recipesSummary() : QString(); };
    out.appliances = [views] { return views ? views->appliancesSummary() : QString(); };
    out.condiments = [views] { return views ? views->condimentsSummary() : QString(); };
    out.condimentRedDot = [views] { return views && views->condimentRedDot(); };
    return out;
}

void CookingViews::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setScope(scope); });
}

void CookingViews::setScope(SignedInScope *scope) {
    // Raised before anything else, so that loads begun for the former scope find their number out
    // of date and throw their results away.
    const quint64 generation = ++_generation;
    if (_scope) disconnect(_scope, nullptr, this, nullptr);
    if (_scope && _scope->inventory()) disconnect(_scope->inventory(), nullptr, this, nullptr);
    _watch.reset();
    _subscription.reset();
    _scope = scope && !scope->isDisposed() ? scope : nullptr;
    _repository = repositoryOf(_scope);
    _photos = _scope ? _scope->photos() : nullptr;
    _lowStockCondiments = 0;
    _lastRecipeCount = 0;
    _inventory.clear();
    _photoMap.clear();
    // Signalled after both maps are emptied, so a view that reads them back sees none of the
    // former scope's data.
    Q_EMIT inventoryChanged();
    Q_EMIT photosChanged();
    if (!_repository) {
        showRecipes(QList<CookingRecipe>(), QString());
        return;
    }
    if (InventorySummary *summary = _scope->inventory(); summary && _summaries)
        connect(summary, &InventorySummary::changed, _summaries, &FeatureSummariesNotifier::notify);
    // No list and no error stands for loading; no list with an error for a failed load; an empty
    // list, as passed above without a repository, for no recipes.
    showRecipes(std::nullopt, QString());
    launchGuarded(this, start(_scope, generation), [this, generation](const QString &error) {
        if (generation == _generation) showRecipes(std::nullopt, error);
    });
    launchGuarded(this, loadLowStock(_scope, generation));
}

QCoro::Task<void> CookingViews::start(QPointer<SignedInScope> scope, quint64 generation) {
    QPointer<CookingViews> self(this);
    // The watch starts only after the wait for the recipe table is over; without a controller
    // there is nothing to wait for.
    if (GlobalSyncController *controller = scope && scope->sync() ? scope->sync()->controller() : nullptr) {
        auto ready = controller->ensureTableReady(kCookingRecipeTable);
        co_await std::move(ready);
    }
    // Object, scope and repository may have gone during the wait, so all are tested again. self
    // comes first because the generation is read through the object itself.
    if (!self || generation != _generation || !scope || scope->isDisposed() || !scope->sync() || !_repository) co_return;
    if (DataSyncEngine *engine = scope->sync()->engine()) {
        // The subscription is tied to this bare object, which setScope() destroys when the scope
        // changes.
        _subscription = std::make_unique<QObject>();
        engine->subscribeToDomain(_subscription.get());
    }
    _watch = _repository->watchAllRecipes(
        [this, generation](const QList<CookingRecipe> &recipes) {
            if (generation == _generation) showRecipes(recipes, QString());
        },
        [this, generation](const QString &error) {
            if (generation == _generation) showRecipes(std::nullopt, error);
        });
    if (_watch)
        connect(_watch.get(), &LocalDatabaseWatch::failed, this, [this, generation](const QString &error) {
            if (generation == _generation) showRecipes(std::nullopt, error);
        });
}

QCoro::Task<void> CookingViews::loadLowStock(QPointer<SignedInScope> scope, quint64 generation) {
    BackendClient *client = scope ? scope->config().client : nullptr;
    const std::optional<QString> user = client ? client->currentUserId() : std::nullopt;
    if (!user) co_return;
    QPointer<CookingViews> self(this);
    InventoryRepository repository(client);
    InventoryRepository::Query query;
    query.lowStockOnly = true;
    auto querying = repository.query(*user, query);
    const std::vector<InventoryItemEntity> low = co_await std::move(querying);
    if (!self || generation != _generation) co_return;
    int condiments = 0;
    // The query sets no category, so condiments are picked out here.
    for (const InventoryItemEntity &item : low) condiments += item.category == InventoryCategory::condiment ? 1 : 0;
    _lowStockCondiments = condiments;
    if (_summaries) _summaries->notify();
}

// Replaces list and error together, then rebuilds the cards before signalling, so a view reading
// back on the signal finds them already in step.
void CookingViews::showRecipes(std::optional<QList<CookingRecipe>> recipes, QString error) {
    // The sidebar keeps the last count through a reload or a later error.
    if (recipes) _lastRecipeCount = int(recipes->size());
    _recipes = std::move(recipes);
    _recipesError = std::move(error);
    updateRecipeCards();
    Q_EMIT recipesChanged();
    if (_summaries) _summaries->notify();
}

void CookingViews::updateRecipeCards() {
    QList<QVariantMap> out;
    for (const CookingRecipe &r : _recipes ? *_recipes : QList<CookingRecipe>()) {
        // Preparation and cooking together: 10 and 25 give "35分钟". A sum of 0 leaves the text
        // empty.
        const qint64 minutes = r.prepTimeMinutes + r.cookTimeMinutes;
        out << QVariantMap{{QStringLiteral("id"), r.id},
                           {QStringLiteral("name"), r.name},
                           {QStringLiteral("difficulty"), cookingDifficultyName(r.difficulty)},
                           {QStringLiteral("difficultyLabel"), cookingDifficultyLabel(r.difficulty)},
                           {QStringLiteral("minutes"), minutes > 0 ? QString::number(minutes) + QStringLiteral("分钟") : QString()},
                           {QStringLiteral("ingredients"), cardIngredientsText(r.ingredients)},
                           {QStringLiteral("appliances"), QStringList(r.appliances.mid(0, 2))}};
    }
    _recipeCards->setRows(std::move(out));
}

QString CookingViews::recipesSummary() const { return QString::number(_lastRecipeCount) + QStringLiteral(" 道"); }
QString CookingViews::appliancesSummary() const { return countText(_scope, InventoryCategory::appliance, QStringLiteral(" 台")); }
QString CookingViews::condimentsSummary() const { return countText(_scope, InventoryCategory::condiment, QStringLiteral(" 种")); }

// Returns a copy, so a caller can change it without touching the list shown.
std::optional<CookingRecipe> CookingViews::find(const QString &id) const {
    if (!_recipes) return std::nullopt;
    for (const CookingRecipe &r : *_recipes)
        if (r.id == id) return r;
    return std::nullopt;
}

QVariantMap CookingViews::recipe(const QString &id) const {
    const std::optional<CookingRecipe> r = find(id);
    if (!r) return {};
    QStringList main, extra, mainLines, extraLines;
    // The first two ingredients are the main ones and the rest extra: five split into 2 and 3.
    // Only the position decides; nothing else marks a main ingredient.
    for (int i = 0; i < r->ingredients.size(); ++i) {
        // The lines use the "name|amount" form that parseIngredientLines reads back, so the text
        // can be edited and saved through saveIngredients().
        const IngredientItem &item = r->ingredients[i];
        (i < 2 ? main : extra) << ingredientText(item);
        (i < 2 ? mainLines : extraLines) << item.name + QLatin1Char('|') + item.amount;
    }
    // Trimmed for showing; tipsText below carries the description as stored.
    const QString tips = r->description.value_or(QString()).trimmed();
    return QVariantMap{{QStringLiteral("id"), r->id},
                       {QStringLiteral("name"), r->name},
                       {QStringLiteral("main"), main},
                       {QStringLiteral("extra"), extra},
                       {QStringLiteral("mainLines"), mainLines.join(QLatin1Char('\n'))},
                       {QStringLiteral("extraLines"), extraLines.join(QLatin1Char('\n'))},
                       {QStringLiteral("steps"), r->steps},
                       {QStringLiteral("tips"), tips},
                       {QStringLiteral("tipsText"), r->description.value_or(QString())},
                       {QStringLiteral("video"), r->videoNote.value_or(QString())}};
}

void CookingViews::loadInventory(const QString &category) {
    // The loading entry replaces earlier rows at once, so a reload does not show old stock beside
    // it.
    _inventory.insert(category, QVariantMap{{QStringLiteral("loading"), true}});
    Q_EMIT inventoryChanged();
    launchGuarded(this, runInventory(category, _generation), [this, category](const QString &error) {
        _inventory.insert(category, QVariantMap{{QStringLiteral("loading"), false}, {QStringLiteral("error"), error}});
        Q_EMIT inventoryChanged();
    });
}

QCoro::Task<void> CookingViews::runInventory(QString category, quint64 generation) {
    QPointer<CookingViews> self(this);
    BackendClient *client = _scope ? _scope->config().client : nullptr;
    const std::optional<QString> user = client ? client->currentUserId() : std::nullopt;
    QVariantList rows;
    // Without a signed-in user the load still finishes, with no rows and no error.
    if (user) {
        InventoryRepository repository(client);
        InventoryRepository::Query query;
        query.category = inventoryCategoryFromDbValue(category);
        query.limit = 200;
        auto querying = repository.query(*user, query);
        const std::vector<InventoryItemEntity> items = co_await std::move(querying);
        for (const InventoryItemEntity &item : items) {
            std::optional<QString> unit;
            try {
                unit = item.unit();
            } catch (const std::exception &) {
                // A unit that is not text is shown as none.
            }
            rows << QVariantMap{{QStringLiteral("name"), item.name},
                                {QStringLiteral("stock"), inventoryStockText(item.quantity(), unit)},
                                {QStringLiteral("lowStock"), item.isLowStock()}};
        }
    }
    // A result from before a scope change would put the former scope's stock into the new map, so
    // it is dropped.
    if (!self || generation != _generation) co_return;
    _inventory.insert(category, QVariantMap{{QStringLiteral("loading"), false}, {QStringLiteral("rows"), rows}});
    Q_EMIT inventoryChanged();
}

void CookingViews::loadPhotos(const QString &recipeId) { launchGuarded(this, runPhotos(recipeId, _generation)); }

QCoro::Task<void> CookingViews::runPhotos(QString recipeId, quint64 generation) {
    QPointer<CookingViews> self(this);
    // Copied into the frame, so the photo repository outlives a scope change during the two
    // listings.
    std::shared_ptr<PhotoRepository> photos = _photos;
    if (!photos) co_return;
    auto avatarListing = photos->listByOwner(recipeId, QStringLiteral("recipe_avatar"));
    const QList<PhotoEntity> avatar = co_await std::move(avatarListing);
    auto albumListing = photos->listByOwner(recipeId, QStringLiteral("recipe"));
    const QList<PhotoEntity> album = co_await std::move(albumListing);
    if (!self || generation != _generation) co_return;
    // Stored only when both listings are in, so a view does not get the avatar without the album.
    _photoMap.insert(recipeId, QVariantMap{{QStringLiteral("avatar"), photoRows(avatar)}, {QStringLiteral("album"), photoRows(album)}});
    Q_EMIT photosChanged();
}

QCoro::Task<bool> CookingViews::save(QString id, std::function<std::optional<CookingRecipe>(CookingRecipe)> change) {
    const std::optional<CookingRecipe> current = find(id);
    std::shared_ptr<CookingRecipeRepository> repository = _repository;
    if (!current || !repository) co_return false;
    // change gets the current recipe whole and alters its own field, so the other fields are
    // written back as they are. Returning none cancels the save.
    std::optional<CookingRecipe> next = change(*current);
    if (!next) co_return false;
    next->updatedAt = QDateTime::currentDateTimeUtc();
    QPointer<CookingViews> self(this);
    auto updating = repository->updateRecipe(*next);
    co_await std::move(updating);
    // The saved version is shown at once, so that the next edit starts from it even before the
    // mirror's change arrives.
    if (self && _recipes)
        for (CookingRecipe &r : *_recipes)
            if (r.id == next->id) {
                // Looked up again by id, because the watch may have replaced the list during the
                // write.
                r = *next;
                updateRecipeCards();
                Q_EMIT recipesChanged();
            }
    AppToast::show(QStringLiteral("已保存"), AppToastType::success);
    co_return true;
}

void CookingViews::launchSave(QString id, std::function<std::optional<CookingRecipe>(CookingRecipe)> change) {
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine frame, whereas captures would be gone with the temporary lambda once this
    // statement ends, while the save may still be waiting.
    launchGuarded(this, [](QPointer<CookingViews> self, QString id, std::function<std::optional<CookingRecipe>(CookingRecipe)> change)
                      -> QCoro::Task<void> {
        if (!self) co_return;
        auto saving = self->save(std::move(id), std::move(change));
        co_await std::move(saving);
    }(this, std::move(id), std::move(change)));
}

void CookingViews::saveName(const QString &id, const QString &text) {
    const QString name = text.trimmed();
    // A blank name is ignored without a message, and the recipe keeps its present one.
    if (name.isEmpty()) return;
    launchSave(id, [name](CookingRecipe r) -> std::optional<CookingRecipe> {
        r.name = name;
        return r;
    });
}

void CookingViews::saveSteps(const QString &id, const QString &text) {
    // One step per line; blank lines are dropped, so "切菜", an empty line and " 炒 " make two steps.
    QStringList steps;
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) steps << line.trimmed();
    // Checked before the save, so a recipe cannot lose its last step here.
    if (steps.isEmpty()) {
        AppToast::show(QStringLiteral("至少保留一个步骤"), AppToastType::info);
        return;
    }
    launchSave(id, [steps](CookingRecipe r) -> std::optional<CookingRecipe> {
        r.steps = steps;
        return r;
    });
}

void CookingViews::saveTips(const QString &id, const QString &text) {
    const QString tips = text.trimmed();
    launchSave(id, [tips](CookingRecipe r) -> std::optional<CookingRecipe> {
        // Blank tips clear the description instead of storing an empty text.
        r.description = tips.isEmpty() ? std::nullopt : std::optional<QString>(tips);
        return r;
    });
}

// The video note is part of the recipe, so that a later save of another field keeps it.
void CookingViews::saveVideo(const QString &id, const QString &text) {
    const QString video = text.trimmed();
    launchSave(id, [video](CookingRecipe r) -> std::optional<CookingRecipe> {
        r.videoNote = video.isEmpty() ? std::nullopt : std::optional<QString>(video);
        return r;
    });
}

void CookingViews::saveIngredients(const QString &id, const QString &mainText, const QString &extraText) {
    // Main lines come before extra ones because recipe() tells them apart by position: three main
    // lines and one extra are read back as two main and two extra.
    const QList<IngredientItem> items = parseIngredientLines(mainText) + parseIngredientLines(extraText);
    if (items.isEmpty()) {
        AppToast::show(QStringLiteral("至少保留一个食材"), AppToastType::info);
        return;
    }
    launchSave(id, [items](CookingRecipe r) -> std::optional<CookingRecipe> {
        r.ingredients = items;
        return r;
    });
}

void CookingViews::deleteRecipe(const QString &id) {
    launchGuarded(this, [](QPointer<CookingViews> self, QString id) -> QCoro::Task<void> {
        if (!self) co_return;
        auto removing = self->removeRecipe(id);
        const bool done = co_await std::move(removing);
        // The object may be gone after the wait, and its signal could then not be emitted. false
        // means that there was no repository, so nothing was deleted and no message is shown.
        if (!done || !self) co_return;
        AppToast::show(QStringLiteral("删除成功"), AppToastType::success);
        Q_EMIT self->recipeDeleted(id);
    }(this, id));
}

QCoro::Task<bool> CookingViews::removeRecipe(QString id) {
    // Both repositories are held for the whole removal, which goes on with the same ones even if
    // the scope changes midway. The list itself is not touched here; changes to it come through
    // the watch.
    std::shared_ptr<CookingRecipeRepository> repository = _repository;
    std::shared_ptr<PhotoRepository> photos = _photos;
    if (!repository) co_return false;
    // The recipe goes first: should that fail, its photos are still there with it.
    auto deleting = repository->deleteRecipe(id);
    co_await std::move(deleting);
    if (photos) {
        // The same two owner kinds that runPhotos() lists, so album and avatar photos are both
        // removed.
        const QStringList owners = {QStringLiteral("recipe"), QStringLiteral("recipe_avatar")};
        for (const QString &owner : owners) {
            auto listing = photos->listByOwner(id, owner);
            const QList<PhotoEntity> list = co_await std::move(listing);
            for (const PhotoEntity &photo : list) {
                auto removing = photos->remove(photo.id);
                co_await std::move(removing);
            }
        }
    }
    co_return true;
}

void installCookingToolBuilders(DomainToolBuilders &builders, std::function<SignedInScope *()> currentScope) {
    // Passing no scope function takes the cooking tools out again by clearing the builder.
    if (!currentScope) {
        builders.cookingDomainTools = nullptr;
        return;
    }
    builders.cookingDomainTools = [currentScope](CurrentUserIdFn currentUserId) -> ToolList {
        // The scope is asked for at each build, so tools follow the account signed in at that
        // moment; without a usable scope the list is empty.
        std::shared_ptr<CookingRecipeRepository> recipes = repositoryOf(currentScope());
        if (!recipes) return {};
        // Evaluated when a tool asks for the user, not when the tools are built, so an id lost in
        // between throws here. A missing id and an empty one are treated alike.
        CookingUserFn user = [currentUserId]() -> QString {
            const std::optional<QString> id = currentUserId ? currentUserId() : std::nullopt;
            if (!id || id->isEmpty()) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
            return *id;
        };
        return buildCookingDomainTools(recipes, user);
    };
}

}  // namespace tl
