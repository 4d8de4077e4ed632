#pragma once
// The protocol bundle pages: the bundle library of a tree (community or own scope, the AI
// draft), the user's own bundles with the deletion of drafts, one bundle's detail (its recipe
// slots, adopting it for the tree, publishing a draft), the bundle editor and the recipe picker
// the editor fills its slots with. Pages hand QML plain maps; every write goes through the
// signed-in orchard's repositories and then marks the shared views it changed stale.
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <array>
#include <memory>
#include <optional>

#include "app/components/row_list_model.h"

#include "app/orchard/plant_display_items.h"
#include "services/orchard/bundle_model.h"

namespace tl::orchard {

/// A bundle as the library's tile shows it: {id, title, description, coverEmoji, tags [{text,
/// color}], chips [text]}. "我" only on an own published bundle, "草稿" on any draft, "官方" on a
/// verified one, in this order.
QVariantMap bundleTileItem(const ProtocolBundleEntity &bundle, const std::optional<QString> &userId);
/// "★ 4.6 · 8", or empty without a rating.
QString bundleRatingText(const ProtocolBundleEntity &bundle);
/// A recipe row's meta as the pages show it: {id, title, description, coverEmoji, pill {text,
/// color}, ratingText}; none when the row is not a readable recipe.
std::optional<QVariantMap> recipeMetaItem(const Json &row);

/// One bundle slot, resolved: {kind, label, emoji, recipeId, state ("empty", "loading", "error",
/// "ready"), title, subtitle}. A recipe that no longer exists reads "(已删除)".
class BundleSlots : public QObject {
    Q_OBJECT
public:
    explicit BundleSlots(QObject *parent = nullptr);
    /// Resolves the ids that changed since the last call; the others keep their rows.
    /// `orchardViews`: the signed-in orchard the recipes are read from.
    void setIds(OrchardViews *orchardViews, const std::array<std::optional<QString>, 4> &ids);
    QVariantList rows() const { return _model.toList(); }
    /// The four slots, each changed in place as its recipe resolves.
    MapListModel *model() { return &_model; }

Q_SIGNALS:
    void changed();

private:
    /// Hands the rows to the model and tells the owner.
    void publish();

    std::array<std::optional<QString>, 4> _ids;
    std::array<QVariantMap, 4> _rows;
    MapListModel _model;
};

class ProtocolBundleBrowserModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// "community" or "mine".
    Q_PROPERTY(QString scope READ scope WRITE setScope NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// bundleTileItem maps, changed in place.
    Q_PROPERTY(tl::RowListModelBase *bundles READ bundleModel CONSTANT)
    Q_PROPERTY(bool drafting READ drafting NOTIFY changed)
public:
    explicit ProtocolBundleBrowserModel(QObject *parent = nullptr);
    explicit ProtocolBundleBrowserModel(OrchardContext *context, QObject *parent = nullptr) : ProtocolBundleBrowserModel(parent) { setContext(context); }

    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString scope() const { return _scope; }
    void setScope(const QString &scope);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList bundles() const { return _bundles->toList(); }
    MapListModel *bundleModel() const { return _bundles.get(); }
    bool drafting() const { return _drafting; }

    /// Reloads both lists, whatever the scope.
    Q_INVOKABLE void refresh();
    /// Has the AI draft a whole bundle for the tree's species; `openBundle` follows a success.
    Q_INVOKABLE void draft();

Q_SIGNALS:
    void changed();
    void openBundle(const QString &bundleId);

private:
    void recompute();
    void loadMine();

    Recompute _recompute;
    QString _treeId;
    QString _scope = QStringLiteral("community");
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _bundles;
    std::optional<QList<ProtocolBundleEntity>> _mine;
    std::optional<QString> _mineError;
    quint64 _mineGeneration = 0;
    bool _drafting = false;
};

class MyProtocolBundlesModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {id, title, description, coverEmoji, isPublished, recipeText, adoptionText}, changed in place.
    Q_PROPERTY(tl::RowListModelBase *bundles READ bundleModel CONSTANT)
public:
    explicit MyProtocolBundlesModel(QObject *parent = nullptr);
    explicit MyProtocolBundlesModel(OrchardContext *context, QObject *parent = nullptr) : MyProtocolBundlesModel(parent) { setContext(context); }

    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList bundles() const { return _bundles->toList(); }
    MapListModel *bundleModel() const { return _bundles.get(); }

    Q_INVOKABLE void reload();
    /// Deletes a draft (the page asked first); a published bundle is never deleted here.
    Q_INVOKABLE void removeDraft(const QString &bundleId);

Q_SIGNALS:
    void changed();

private:
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _bundles;
    QList<ProtocolBundleEntity> _loaded;
    quint64 _generation = 0;
};

class ProtocolBundleDetailModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString bundleId READ bundleId WRITE setBundleId NOTIFY changed)
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// "loading", "error", "missing" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {title, description, coverEmoji, stats [text], pills [{text, color}]}.
    Q_PROPERTY(QVariantMap header READ header NOTIFY changed)
    Q_PROPERTY(tl::RowListModelBase *recipeSlots READ slotModel CONSTANT)
    Q_PROPERTY(bool adopted READ adopted NOTIFY changed)
    Q_PROPERTY(bool canPublish READ canPublish NOTIFY changed)
    Q_PROPERTY(int recipeCount READ recipeCount NOTIFY changed)
    Q_PROPERTY(bool adopting READ adopting NOTIFY changed)
    Q_PROPERTY(bool publishing READ publishing NOTIFY changed)
public:
    explicit ProtocolBundleDetailModel(QObject *parent = nullptr);
    explicit ProtocolBundleDetailModel(OrchardContext *context, QObject *parent = nullptr) : ProtocolBundleDetailModel(parent) { setContext(context); }

    QString bundleId() const { return _bundleId; }
    void setBundleId(const QString &id);
    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantMap header() const { return _header; }
    QVariantList slotRows() const { return _slots.rows(); }
    MapListModel *slotModel() { return _slots.model(); }
    bool adopted() const { return _adopted; }
    bool canPublish() const { return _canPublish; }
    int recipeCount() const { return _bundle ? _bundle->recipeCount() : 0; }
    bool adopting() const { return _adopting; }
    bool publishing() const { return _publishing; }

    /// Adopts the bundle for the tree; `adoptedForTree` follows a success.
    Q_INVOKABLE void adopt();
    Q_INVOKABLE void publish();

Q_SIGNALS:
    void changed();
    /// The adoption was made: the page and the library under it close.
    void adoptedForTree();

private:
    void recompute();

    Recompute _recompute;
    QString _bundleId;
    QString _treeId;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::optional<ProtocolBundleEntity> _bundle;
    QVariantMap _header;
    BundleSlots _slots;
    bool _adopted = false;
    bool _canPublish = false;
    bool _adopting = false;
    bool _publishing = false;
};

class ProtocolBundleEditorModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// Empty for a new bundle.
    Q_PROPERTY(QString bundleId READ bundleId WRITE setBundleId NOTIFY changed)
    /// "loading", "error", "missing" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY changed)
    Q_PROPERTY(QString coverEmoji READ coverEmoji WRITE setCoverEmoji NOTIFY changed)
    Q_PROPERTY(tl::RowListModelBase *recipeSlots READ slotModel CONSTANT)
    Q_PROPERTY(bool hasRecipe READ hasRecipe NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QStringList emojiChoices READ emojiChoices CONSTANT)
public:
    explicit ProtocolBundleEditorModel(QObject *parent = nullptr);
    explicit ProtocolBundleEditorModel(OrchardContext *context, QObject *parent = nullptr) : ProtocolBundleEditorModel(parent) { setContext(context); }

    QString bundleId() const { return _bundleId; }
    void setBundleId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QString title() const { return _title; }
    void setTitle(const QString &title);
    QString description() const { return _description; }
    void setDescription(const QString &description);
    QString coverEmoji() const { return _coverEmoji; }
    void setCoverEmoji(const QString &emoji);
    QVariantList slotRows() const { return _slots.rows(); }
    MapListModel *slotModel() { return _slots.model(); }
    bool hasRecipe() const;
    bool canSave() const;
    bool saving() const { return _saving; }
    QStringList emojiChoices() const;

    /// The slot of a kind ("soil", "feeding", "pruning", "repot") takes the picked recipe.
    Q_INVOKABLE void setRecipe(const QString &kind, const QString &recipeId);
    Q_INVOKABLE void clearRecipe(const QString &kind);
    /// Writes the bundle; `saved` follows a success.
    Q_INVOKABLE void save();

Q_SIGNALS:
    void changed();
    void saved(const QString &bundleId);

private:
    /// The bundle a save writes now (the edited one's fields this page does not show are kept).
    ProtocolBundleEntity _bundleToSave(const QDateTime &now) const;

    void loadBundle();
    void setIds(const std::array<std::optional<QString>, 4> &ids);

    QString _bundleId;
    QString _state = QStringLiteral("ready");
    QString _errorText;
    std::optional<ProtocolBundleEntity> _edited;
    QString _title;
    QString _description;
    QString _coverEmoji = QStringLiteral("📦");
    std::array<std::optional<QString>, 4> _ids;
    BundleSlots _slots;
    bool _saving = false;
};

class RecipePickerModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "soil", "feeding", "pruning" or "repot"; setting it loads the list once.
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    Q_PROPERTY(QString kindLabel READ kindLabel NOTIFY changed)
    Q_PROPERTY(QString kindEmoji READ kindEmoji NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// recipeMetaItem maps, newest update first, changed in place.
    Q_PROPERTY(tl::RowListModelBase *items READ itemModel CONSTANT)
public:
    explicit RecipePickerModel(QObject *parent = nullptr);
    explicit RecipePickerModel(OrchardContext *context, QObject *parent = nullptr) : RecipePickerModel(parent) { setContext(context); }

    QString kind() const { return _kind; }
    void setKind(const QString &kind);
    QString kindLabel() const;
    QString kindEmoji() const;
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList items() const { return _items->toList(); }
    MapListModel *itemModel() const { return _items.get(); }

Q_SIGNALS:
    void changed();

private:
    void loadRecipes();
    QString _kind;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _items;
    quint64 _generation = 0;
};

}  // namespace tl::orchard
