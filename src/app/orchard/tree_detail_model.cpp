#include "app/orchard/tree_detail_model.h"

#include <QPointer>

#include <tuple>

#include "app/guarded_launcher.h"
#include "app/orchard/plant_display_items.h"
#include "app/orchard/plant_page_rules.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"

namespace tl::orchard {

QCoro::Task<void> saveTreeAndRefresh(OrchardViews *orchardViews, TreeEntity tree) {
    if (!orchardViews) throw StateError(QStringLiteral("treeRepositoryProvider read before sign-in."));
    QPointer<OrchardViews> guard(orchardViews);
    const QString id = tree.id;
    co_await orchardViews->trees()->updateTree(std::move(tree));
    if (!guard) co_return;
    guard->cache().invalidate(views::treeById, id);
    guard->cache().invalidateAll(views::allTrees);
}

TreeDetailModel::TreeDetailModel(QObject *parent)
    : OrchardBoundModel(parent), _rowModel(std::make_unique<MapListModel>(QList<QByteArray>{"label", "value", "action", "field"}, QStringLiteral("label"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &TreeDetailModel::recompute);
}

void TreeDetailModel::setTreeId(const QString &id) {
    if (id == _treeId) return;
    _treeId = id;
    Q_EMIT changed();
    recompute();
}

void TreeDetailModel::setEditMode(bool on) {
    if (on == _editMode) return;
    _editMode = on;
    Q_EMIT changed();
}

QString TreeDetailModel::description() const { return _tree ? _tree->description.value_or(QString()).trimmed() : QString(); }

void TreeDetailModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void TreeDetailModel::recomputeNow() {
    // Any view of the orchard changing runs this (a record written for the tree, a photo list,
    // the dictionary). Each announcement re-reads every binding of the page, so a run that leaves
    // everything shown as it was says nothing; the rows' model tells only the rows that differ.
    const auto before = std::make_tuple(_state, _errorText, _tree, _header, _rows, _species);
    computeNow();
    if (std::tie(_state, _errorText, _tree, _header, _rows, _species) == before) return;
    _rowModel->setRows(_rows);
    Q_EMIT changed();
}

void TreeDetailModel::computeNow() {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews || _treeId.isEmpty()) {
        _state = QStringLiteral("loading");
        _tree.reset();
        return;
    }
    if (_watchedViews != orchardViews || _watchedTree != _treeId) {
        // The page's cards read these; they stop with the page. The stage one only for its
        // effect: while the page is open, the tree's growth stage is recorded as an automatic
        // transition whenever it has moved on (the view runs again on every tree refresh).
        _watches.clear();
        for (const QString &name : {views::autoAdvanceStage, views::reportsForTree, views::bundlesForTree, views::bundleAdoptionsForTree,
                                    views::treeRecipeSelections, views::selectedRecipesSnapshot})
            _watches.push_back(orchardViews->cache().watch(name, _treeId));
        _watchedViews = orchardViews;
        _watchedTree = _treeId;
    }
    const KeyedViewCache::View view = orchardViews->cache().peek(views::treeById, _treeId);
    const auto *value = view.value ? std::any_cast<std::optional<TreeEntity>>(&*view.value) : nullptr;
    if (!value) {
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        return;
    }
    _tree = *value;
    // The tree is read once and kept; when the live tree list (local writes, pulls from other
    // devices) holds another version of it, read it again so that the page never shows a version
    // the device no longer stores.
    if (const auto list = orchardViews->cache().current<QList<TreeEntity>>(views::allTrees)) {
        for (const TreeEntity &listed : *list)
            if (listed.id == _treeId && (!_tree || listed.updatedAt != _tree->updatedAt) && listed.updatedAt != _reloadedFor) {
                _reloadedFor = listed.updatedAt;
                orchardViews->cache().invalidate(views::treeById, _treeId);
                break;
            }
    }
    if (!_tree) {
        _state = QStringLiteral("missing");
        return;
    }
    const TreeEntity &tree = *_tree;
    const auto species = currentSpecies(*orchardViews, tree.speciesId);
    const QString speciesName = species ? species->displayNameZh : QStringLiteral("—");
    _species = species ? QVariantMap{{QStringLiteral("id"), species->id},
                                     {QStringLiteral("name"), species->displayNameZh},
                                     {QStringLiteral("emoji"), species->emoji}}
                       : QVariantMap{};
    // The header names the dictionary cultivar when it loads, else the tree's own name.
    QString cultivarText;
    if (const auto cultivar = currentCultivar(*orchardViews, tree.cultivarId)) cultivarText = cultivar->displayNameZh;
    if (cultivarText.isEmpty()) cultivarText = tree.cultivarName.value_or(QString());
    const GrowthStage stage = tree.resolvedGrowthStage();
    _header = treeDisplayItem(*orchardViews, tree);
    _header.insert(QStringLiteral("title"), cultivarText.isEmpty() ? speciesName : cultivarText);
    _header.insert(QStringLiteral("speciesName"), speciesName);
    _header.insert(QStringLiteral("cultivarText"), cultivarText);
    _header.insert(QStringLiteral("stageChip"), growthStageEmoji(stage) + u' ' + growthStageLabel(stage));
    _header.insert(QStringLiteral("modeChip"), plantingModeLabel(tree.plantingMode));

    auto row = [](const QString &label, const QString &value, const QString &action, TreeBasicField field = TreeBasicField::cultivarName) {
        return QVariantMap{{QStringLiteral("label"), label},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("action"), action},
                           {QStringLiteral("field"), int(field)}};
    };
    const QString basic = QStringLiteral("basic");
    const QString name = tree.cultivarName.value_or(QString());
    _rows = {row(QStringLiteral("种"), speciesName, QString()),
             row(QStringLiteral("栽培品种"), name.isEmpty() ? QStringLiteral("—") : name, QStringLiteral("cultivar")),
             row(QStringLiteral("生长阶段"), stageLabel(tree), basic, TreeBasicField::growthStageOverride),
             row(QStringLiteral("种植时间"), formatDateOrDash(tree.plantDate), basic, TreeBasicField::plantDate),
             row(QStringLiteral("入购时间"), formatDateOrDash(tree.purchaseDate), basic, TreeBasicField::purchaseDate),
             row(QStringLiteral("入购时苗龄"), nurseryAgeLabel(tree.nurseryAgeYears), basic, TreeBasicField::nurseryAgeYears),
             row(QStringLiteral("嫁接情况"), graftingLabel(tree), QStringLiteral("grafting")),
             row(QStringLiteral("种植方式"), plantingModeLabel(tree.plantingMode), basic, TreeBasicField::plantingMode),
             row(QStringLiteral("位置"), locationLabel(tree), basic, TreeBasicField::location)};
    _state = QStringLiteral("ready");
}

void TreeDetailModel::applyCultivarPick(const QString &kind, const QVariantMap &cultivar, const QString &name) {
    if (!_tree) return;
    CultivarPickKind pick = CultivarPickKind::clear;
    std::optional<CultivarEntity> entity;
    if (kind == u"dictionary") {
        pick = CultivarPickKind::dictionary;
        CultivarEntity c;
        c.id = cultivar.value(QStringLiteral("id")).toString();
        c.displayNameZh = cultivar.value(QStringLiteral("displayNameZh")).toString();
        c.isUnspecified = cultivar.value(QStringLiteral("isUnspecified")).toBool();
        entity = c;
    } else if (kind == u"private") {
        pick = CultivarPickKind::privateName;
    }
    // A failing write leaves the page showing the stored tree.
    launchGuarded(this, saveTreeAndRefresh(orchard(), orchard::applyCultivarPick(*_tree, pick, entity, name)),
                  [](const QString &error) { AppToast::error(QStringLiteral("保存失败: ") + error); });
}

}  // namespace tl::orchard
