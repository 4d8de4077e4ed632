/*
 * Builds the plant library's cards and stores photos dropped on them. A new orchard, query or
 * order goes through `recompute`, which reads the cached trees, removes repeated ids, filters,
 * sorts, and hands the finished rows to the list model before `changed` is emitted. Dropped files
 * take a separate path: the tree is marked as uploading, then a coroutine awaits the capture
 * controller and reports in a toast, provided the model still exists by then.
 */
#include "app/orchard/plant_library_model.h"

#include <algorithm>

#include "app/orchard/plant_display_items.h"
#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"

namespace tl::orchard {

PlantLibraryModel::PlantLibraryModel(QObject *parent)
    : OrchardBoundModel(parent),
      _trees(std::make_unique<MapListModel>(treeDisplayItemRoles(), QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &PlantLibraryModel::recompute);
    recompute();
}

PlantLibraryModel::~PlantLibraryModel() = default;

void PlantLibraryModel::setQuery(const QString &query) {
    const QString trimmed = query.trimmed();
    if (trimmed == _query) return;
    _query = trimmed;
    recompute();
}

void PlantLibraryModel::setSortMode(int mode) {
    // The last enumerator is the upper bound, so modes 0 to 3 pass while -1 and 4 are ignored; a
    // mode added after `plantDateAsc` needs this check and `sortLabels` moved along.
    if (mode < 0 || mode > int(PlantSortMode::plantDateAsc) || mode == int(_sortMode)) return;
    _sortMode = PlantSortMode(mode);
    recompute();
}

QStringList PlantLibraryModel::sortLabels() const {
    QStringList out;
    for (int m = 0; m <= int(PlantSortMode::plantDateAsc); ++m) out << plantSortLabel(PlantSortMode(m));
    return out;
}

void PlantLibraryModel::setGroupsView(bool on) {
    if (on == _groupsView) return;
    _groupsView = on;
    Q_EMIT changed();
}

QString PlantLibraryModel::sortNote() const {
    return _sortMode == PlantSortMode::createdDesc ? QString() : QStringLiteral("· ") + plantSortLabel(_sortMode);
}

QString PlantLibraryModel::notFoundText() const {
    return QStringLiteral("未找到与 \"") + _query + QStringLiteral("\" 相关的植物");
}

void PlantLibraryModel::recompute() {
    // Reading the views can raise `orchardChanged` in the middle of a pass; the guard turns that
    // nested call into one more full pass after the current one.
    _recompute.run([this] { recomputeNow(); });
}

void PlantLibraryModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews) {
        _state = QStringLiteral("loading");
        _trees->clear();
        Q_EMIT changed();
        return;
    }
    const KeyedViewCache::View view = orchardViews->cache().peek(views::allTrees);
    // The pointer form of `any_cast` gives null for a value of another type instead of throwing. A
    // usable list wins over an error: `view.error` is looked at only when there is no list.
    const auto list = view.value ? std::any_cast<QList<TreeEntity>>(&*view.value) : nullptr;
    if (!list) {
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        _trees->clear();
        Q_EMIT changed();
        return;
    }
    _state = QStringLiteral("ready");
    QHash<QString, QString> speciesNames;
    // While the species list is missing the map stays empty, and ordering by species then falls
    // back to planting date, newest first.
    if (const auto species = orchardViews->cache().current<QList<SpeciesEntity>>(views::speciesList))
        for (const SpeciesEntity &s : *species) speciesNames.insert(s.id, s.displayNameZh);
    const QList<TreeEntity> distinct = dedupTreesById(*list);
    const QList<TreeEntity> shown = sortTrees(filterTreesByCultivarName(distinct, _query), _sortMode, speciesNames);
    _totalCount = int(distinct.size());
    QList<QVariantMap> cards;
    for (const TreeEntity &t : shown) cards << treeDisplayItem(*orchardViews, t);
    _trees->setRows(std::move(cards));
    // With 3 trees and a query that matches none the kind is notFound; with no trees at all it is
    // noTrees, whatever the query.
    _emptyKind = !shown.isEmpty() ? QString() : distinct.isEmpty() ? QStringLiteral("noTrees") : QStringLiteral("notFound");
    Q_EMIT changed();
}

void PlantLibraryModel::dropFiles(const QString &treeId, const QList<QUrl> &urls) {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews) return;
    QList<DroppedPhotoItem> items;
    for (const QUrl &url : urls) items << DroppedPhotoItem{url.isLocalFile() ? url.toLocalFile() : url.toString(), std::nullopt, std::nullopt};
    if (!_uploadingIds.contains(treeId)) _uploadingIds << treeId;
    Q_EMIT changed();
    // State travels as parameters, which the coroutine frame copies; captures would live in the
    // lambda object, and that is gone once `dropFiles` returns while the upload still waits.
    auto run = [](QPointer<PlantLibraryModel> self, QPointer<PhotoCaptureController> capture, QList<DroppedPhotoItem> items,
                  QString treeId) -> QCoro::Task<void> {
        std::exception_ptr failure;
        PhotoDropSummary summary;
        try {
            if (capture) summary = co_await capture->processPhotoDrop(std::move(items), treeId);
        } catch (...) {
            // Kept for later so that the uploading mark is removed on failure as well; the rethrow
            // below then leaves the error to the launcher.
            failure = std::current_exception();
        }
        // The files are stored even when the page went away meanwhile; it then says nothing.
        if (!self) co_return;
        self->_uploadingIds.removeAll(treeId);
        Q_EMIT self->changed();
        if (failure) std::rethrow_exception(failure);
        QString title;
        if (const int row = self->_trees->indexOfKey(treeId); row >= 0)
            title = self->_trees->at(row).value(QStringLiteral("title")).toString();
        AppToast::info(title + QStringLiteral("：") + summary.toDisplay(), 3000);
    };
    launchGuarded(this, run(this, orchardViews->photoCapture(), std::move(items), treeId),
                  [](const QString &error) { AppToast::error(QStringLiteral("上传失败: ") + error); });
}

}  // namespace tl::orchard
