#pragma once
// The care recipe pages: the detail page with its ratings and actions, the rating sheet, the
// browser of one kind's recipes for a tree, the editor, and the tree page's card of the
// selected recipes. Each reads the signed-in orchard's shared views (recipes by id, the user's
// recipes of a kind, the community lists, a tree's selections) and marks the views it changed
// stale, so that every open page follows.
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>
#include <optional>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "app/orchard/recipe_pages_hydration.h"
#include "services/orchard/recipe_selection.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

class OrchardViews;

/// The recipe views these pages read, defined on the orchard's cache on first use:
/// `recipeByIdProvider` (key `views::recipeKey`), `myRecipesForKindProvider` (key the kind's
/// database value) and the community lists "soilRecipesProvider" … (key `communityKey`).
void ensureRecipeViews(OrchardViews &views);
/// The community list key of a tree: "cultivar id|region|species id" (region always empty).
QString communityKey(const std::optional<QString> &cultivarId, const std::optional<QString> &speciesId);
QString communityListName(RecipeKind kind);
/// The user's recipes of a kind: drafts first, then the published ones by the user, each part
/// newest first; a draft wins over a published recipe of the same id.
QList<AnyRecipe> mergeMyRecipes(const QList<AnyRecipe> &drafts, const QList<AnyRecipe> &published, const std::optional<QString> &userId);

/// The browser card's one-line summary of a recipe.
QString recipeSubtitle(const AnyRecipe &recipe);
/// The selected-recipes card's preview of a recipe.
QString recipePreview(const AnyRecipe &recipe);
/// The detail page's kind body as display rows: {type: "kv" | "inline" | "divider" | "phase" |
/// "season" | "heading" | "line" | "step" | "space", …}.
QVariantList recipeBodyRows(const AnyRecipe &recipe);
QString recipeBodyTitle(RecipeKind kind);
/// The card's data for one recipe: meta fields, tags, cover, rating chip.
QVariantMap recipeCardItem(const AnyRecipe &recipe, const std::optional<QString> &userId);
/// "2024-03-07" in local time.
QString localDateText(const QDateTime &time);
/// The text a failure shows: "Exception: " and the message for errors raised with a message by
/// the pages and the parser or generator, the plain text for others (backend refusals).
QString failureText(const std::exception &error);

class RecipeDetailModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    Q_PROPERTY(QString recipeId READ recipeId WRITE setRecipeId NOTIFY changed)
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY changed)
    /// "loading", "error", "missing" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {emoji, title, description, chips: [{text, tone}], author, date}
    Q_PROPERTY(QVariantMap hero READ hero NOTIFY changed)
    Q_PROPERTY(QString bodyTitle READ bodyTitle NOTIFY changed)
    Q_PROPERTY(QVariantList bodyRows READ bodyRows NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString ratingsState READ ratingsState NOTIFY changed)
    Q_PROPERTY(QString ratingsError READ ratingsError NOTIFY changed)
    /// The first ten: {id, stars, date, review}; changed in place (a new rating comes in on top).
    Q_PROPERTY(tl::RowListModelBase *ratings READ ratingModel CONSTANT)
    Q_PROPERTY(bool ratingsTruncated READ ratingsTruncated NOTIFY changed)
    Q_PROPERTY(bool selected READ selected NOTIFY changed)
    Q_PROPERTY(bool canRate READ canRate NOTIFY changed)
    Q_PROPERTY(QString rateLabel READ rateLabel NOTIFY changed)
    Q_PROPERTY(QString selectLabel READ selectLabel NOTIFY changed)
    Q_PROPERTY(bool ownDraft READ ownDraft NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    explicit RecipeDetailModel(QObject *parent = nullptr);
    explicit RecipeDetailModel(OrchardContext *context, QObject *parent = nullptr) : RecipeDetailModel(parent) { setContext(context); }

    QString kind() const { return recipeKindDbValue(_kind); }
    void setKind(const QString &kind);
    QString recipeId() const { return _recipeId; }
    void setRecipeId(const QString &id);
    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString pageTitle() const { return recipeKindLabel(_kind) + QStringLiteral("方案"); }
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantMap hero() const { return _hero; }
    QString bodyTitle() const { return recipeBodyTitle(_kind); }
    QVariantList bodyRows() const { return _bodyRows; }
    QString ratingsState() const { return _ratingsState; }
    QString ratingsError() const { return _ratingsError; }
    QVariantList ratings() const { return _ratings->toList(); }
    MapListModel *ratingModel() const { return _ratings.get(); }
    bool ratingsTruncated() const { return _ratingsTruncated; }
    bool selected() const { return _daysInUse.has_value(); }
    bool canRate() const { return _daysInUse && *_daysInUse >= kRatingWaitingDays; }
    QString rateLabel() const;
    QString selectLabel() const { return QStringLiteral("选用到这棵 ") + recipeKindLabel(_kind); }
    bool ownDraft() const { return _ownDraft; }
    bool busy() const { return _busy; }

    /// Makes the tree use this recipe; on success "已选用" and `closeRequested`.
    Q_INVOKABLE void select();
    Q_INVOKABLE void unselect();
    /// A rating was stored: the ratings and the head's chip reload.
    Q_INVOKABLE void rated();
    /// Opens the editor on this draft once the tree is found (`openRequested`).
    Q_INVOKABLE void editDraft();
    /// Deletes the draft (the page asked first); on success "已删除" and `closeRequested`.
    Q_INVOKABLE void deleteDraft();

Q_SIGNALS:
    void changed();
    void closeRequested();
    void openRequested(const QString &location);

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    RecipeKind _kind = RecipeKind::soil;
    QString _recipeId;
    QString _treeId;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    QVariantMap _hero;
    QVariantList _bodyRows;
    QString _ratingsState = QStringLiteral("loading");
    QString _ratingsError;
    std::unique_ptr<MapListModel> _ratings;
    bool _ratingsTruncated = false;
    std::optional<qint64> _daysInUse;
    bool _ownDraft = false;
    bool _busy = false;
};

class RatingSubmitModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind MEMBER _kind NOTIFY changed)
    Q_PROPERTY(QString recipeId MEMBER _recipeId NOTIFY changed)
    Q_PROPERTY(QString treeId MEMBER _treeId NOTIFY changed)
    Q_PROPERTY(int stars READ stars WRITE setStars NOTIFY changed)
    Q_PROPERTY(QString review MEMBER _review NOTIFY changed)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
public:
    using OrchardBoundModel::OrchardBoundModel;
    int stars() const { return _stars; }
    void setStars(int stars);
    bool submitting() const { return _submitting; }
    QString errorText() const { return _errorText; }
    bool canSubmit() const { return _stars > 0 && !_submitting; }
    /// Starts over for a new opening of the sheet.
    Q_INVOKABLE void reset();
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void changed();
    void submitted();

private:
    QString _kind, _recipeId, _treeId, _review;
    int _stars = 0;
    bool _submitting = false;
    QString _errorText;
};

class RecipeBrowserModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY changed)
    /// "community" or "mine"; community whenever the page opens.
    Q_PROPERTY(QString scope READ scope WRITE setScope NOTIFY changed)
    /// "loading", "error", "empty" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// The cards: see `recipeCardItem`, plus subtitle and deletable (an own draft in "mine"),
    /// changed in place.
    Q_PROPERTY(tl::RowListModelBase *items READ itemModel CONSTANT)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
public:
    explicit RecipeBrowserModel(QObject *parent = nullptr);
    explicit RecipeBrowserModel(OrchardContext *context, QObject *parent = nullptr) : RecipeBrowserModel(parent) { setContext(context); }
    QString kind() const { return recipeKindDbValue(_kind); }
    void setKind(const QString &kind);
    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString pageTitle() const { return recipeKindEmoji(_kind) + u' ' + recipeKindLabel(_kind) + QStringLiteral("方案"); }
    QString scope() const { return _mine ? QStringLiteral("mine") : QStringLiteral("community"); }
    void setScope(const QString &scope);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList items() const { return _items->toList(); }
    MapListModel *itemModel() const { return _items.get(); }
    QString emptyTitle() const;

    /// Reloads both lists of the kind for this tree.
    Q_INVOKABLE void refresh();
    /// Deletes the user's draft (the page asked first): "已删除「title」", or "删除失败: …" and the
    /// draft back in the list.
    Q_INVOKABLE void deleteDraft(const QString &id, const QString &title);

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;
    std::optional<QString> communityKeyNow();

    RecipeKind _kind = RecipeKind::soil;
    QString _treeId;
    bool _mine = false;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _items;
    QStringList _hidden;  // drafts on their way out
};

class RecipeEditorModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    Q_PROPERTY(QString treeId MEMBER _treeId NOTIFY changed)
    /// Given when an existing draft is edited; loads it.
    Q_PROPERTY(QString recipeId READ recipeId WRITE setRecipeId NOTIFY changed)
    Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY changed)
    Q_PROPERTY(QString titleText MEMBER _title NOTIFY changed)
    Q_PROPERTY(QString descriptionText MEMBER _description NOTIFY changed)
    Q_PROPERTY(QString body MEMBER _body NOTIFY changed)
    Q_PROPERTY(bool anonymous MEMBER _anonymous NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool aiDrafting READ aiDrafting NOTIFY changed)
    Q_PROPERTY(bool formatting READ formatting NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString kindLabel READ kindLabel NOTIFY changed)
public:
    explicit RecipeEditorModel(QObject *parent = nullptr);
    explicit RecipeEditorModel(OrchardContext *context, QObject *parent = nullptr) : RecipeEditorModel(parent) { setContext(context); }
    /// Closing the editor refreshes what it may have stored: the kind's lists and the recipe.
    ~RecipeEditorModel() override;

    QString kind() const { return recipeKindDbValue(_kind); }
    void setKind(const QString &kind);
    QString recipeId() const { return _openedWith; }
    void setRecipeId(const QString &id);
    QString pageTitle() const;
    bool saving() const { return _saving; }
    bool aiDrafting() const { return _aiDrafting; }
    bool formatting() const { return _formatting; }
    QString errorText() const { return _errorText; }
    QString kindLabel() const { return recipeKindLabel(_kind); }
    QString editingId() const { return _editingId; }

    Q_INVOKABLE void runFormat();
    Q_INVOKABLE void runAiDraft();
    Q_INVOKABLE void save(bool publish);

    /// The record a save stores: a new recipe from the editor's fields and the tree; an existing
    /// one from its stored record, with only what the editor shows replaced.
    AnyRecipe recipeToSave(const Json &parsed, bool publish, const std::optional<TreeEntity> &tree) const;

Q_SIGNALS:
    void changed();
    /// The saved recipe's detail page replaces the editor.
    void savedAt(const QString &location);

private:
    QCoro::Task<void> loadExisting(QString id);
    void hydrate(const AnyRecipe &recipe);

    RecipeKind _kind = RecipeKind::soil;
    QString _treeId;
    QString _openedWith;
    QString _editingId;
    QString _title, _description, _body;
    bool _bodySet = false;
    qint64 _version = 1;
    bool _anonymous = false;
    bool _saving = false, _aiDrafting = false, _formatting = false;
    QString _errorText;
    std::optional<AnyRecipe> _loaded;  // the stored record the editing id names
};

class SelectedRecipesModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// True when no kind has a recipe.
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    /// Four rows in kind order: {kind, label, emoji, selected, recipeId, title, preview, previewLines},
    /// changed in place.
    Q_PROPERTY(tl::RowListModelBase *rows READ rowModel CONSTANT)
    /// "📦 基于社区方案 · 2025-03-01 采用", or "" without an adoption.
    Q_PROPERTY(QString bundleBadge READ bundleBadge NOTIFY changed)
public:
    explicit SelectedRecipesModel(QObject *parent = nullptr);
    explicit SelectedRecipesModel(OrchardContext *context, QObject *parent = nullptr) : SelectedRecipesModel(parent) { setContext(context); }
    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    bool empty() const { return _empty; }
    QVariantList rows() const { return _rows->toList(); }
    MapListModel *rowModel() const { return _rows.get(); }
    QString bundleBadge() const { return _badge; }

    /// Stops the tree using its recipe of the kind (the card asked first); a failure says nothing.
    Q_INVOKABLE void unselect(const QString &kind);

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _treeId;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    bool _empty = true;
    std::unique_ptr<MapListModel> _rows;
    QString _badge;
};

}  // namespace tl::orchard
