/*
 * Builds the picker's two lists, the trees and the selected tree's photos, from cached views, and
 * keeps the chosen photos apart from them. Query, tree selection, orchard changes and photo taps
 * all end in recomputeNow, which rebuilds both lists from nothing and hands them to the row models
 * through publish. The chosen photos are not rebuilt there, so a choice survives a search or a
 * move to another tree. Confirming turns them into references and passes these to the current
 * conversation's controller.
 */
#include "app/orchard/photo_pages_picker_model.h"

#include <QSet>

#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "app/orchard/photo_pages_album_model.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/orchard/orchard_views.h"

namespace tl::orchard {

PlantPhotoPickerModel::PlantPhotoPickerModel(QObject *parent)
    : OrchardBoundModel(parent),
      _treeModel(std::make_unique<MapListModel>(treeDisplayItemRoles(), QStringLiteral("id"))),
      _photoModel(std::make_unique<MapListModel>(photoItemRoles() << "selected", QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &PlantPhotoPickerModel::recompute);
    recompute();
}

void PlantPhotoPickerModel::setQuery(const QString &query) {
    // Trimmed before the comparison, so a trailing space typed after a word triggers no rebuild.
    const QString trimmed = query.trimmed();
    if (trimmed == _query) return;
    _query = trimmed;
    recompute();
}

QString PlantPhotoPickerModel::notFoundText() const { return QStringLiteral("未找到与 \"") + _query + QStringLiteral("\" 相关的植物"); }

void PlantPhotoPickerModel::setSelectedTreeId(const QString &id) {
    if (id == _selectedTreeId) return;
    _selectedTreeId = id;
    recompute();
}

void PlantPhotoPickerModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void PlantPhotoPickerModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    _trees.clear();
    _photos.clear();
    _shown.clear();
    _emptyKind.clear();
    if (!orchardViews) {
        _state = _photosState = QStringLiteral("loading");
        publish();
        return;
    }
    KeyedViewCache &cache = orchardViews->cache();
    const KeyedViewCache::View treesView = cache.peek(views::allTrees);
    const auto *trees = treesView.value ? std::any_cast<QList<TreeEntity>>(&*treesView.value) : nullptr;
    // A held value wins over an error here: a failed refresh leaves the trees on screen, and the
    // error state appears only when there is no list to show.
    if (!trees) {
        _state = treesView.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = treesView.error.value_or(QString());
    } else {
        _state = QStringLiteral("ready");
        // Trees with a photo among the user's newest photos; none while that list loads or failed.
        QSet<QString> photographed;
        if (const auto all = cache.current<QList<PhotoEntity>>(views::allUserPhotos))
            for (const PhotoEntity &photo : *all)
                if (photo.treeId) photographed.insert(*photo.treeId);
        const QString needle = _query.toLower();
        for (const TreeEntity &tree : *trees) {
            if (!photographed.contains(tree.id)) continue;
            // Case is ignored: "ROS" matches "Rosa". A tree without a cultivar name passes only
            // when the query is empty.
            if (!needle.isEmpty() && !tree.cultivarName.value_or(QString()).toLower().contains(needle)) continue;
            _trees << treeDisplayItem(*orchardViews, tree);
        }
        // With 5 trees and a query that matches none of them this is "notFound"; with no query, or
        // no trees at all, it is "noPlants".
        if (_trees.isEmpty()) _emptyKind = !trees->isEmpty() && !_query.isEmpty() ? QStringLiteral("notFound") : QStringLiteral("noPlants");
    }
    _selectedTreeTitle.clear();
    if (!_selectedTreeId.isEmpty()) {
        // Looked up among all trees, not the filtered ones, so the title stays when a search hides
        // the selected tree.
        if (trees)
            for (const TreeEntity &tree : *trees)
                if (tree.id == _selectedTreeId) _selectedTreeTitle = treeDisplayItem(*orchardViews, tree).value(QStringLiteral("title")).toString();
        const KeyedViewCache::View photosView = cache.peek(views::photosByTree, _selectedTreeId);
        const auto *list = photosView.value ? std::any_cast<QList<PhotoEntity>>(&*photosView.value) : nullptr;
        if (!list) {
            _photosState = photosView.error ? QStringLiteral("error") : QStringLiteral("loading");
            _photosErrorText = photosView.error.value_or(QString());
        } else {
            _photosState = QStringLiteral("ready");
            // Whole entities are kept, because togglePhoto gets only an id and must store a photo
            // that outlives this list.
            _shown = *list;
            for (const PhotoEntity &photo : _shown) {
                QVariantMap item = photoItem(photo);
                bool selected = false;
                for (const PhotoEntity &c : _chosen) selected = selected || c.id == photo.id;
                item.insert(QStringLiteral("selected"), selected);
                _photos << item;
            }
        }
    }
    publish();
}

void PlantPhotoPickerModel::publish() {
    // The models are filled before changed is emitted, so a handler that reads both sees rows
    // matching the properties.
    _treeModel->setRows(_trees);
    _photoModel->setRows(_photos);
    Q_EMIT changed();
}

void PlantPhotoPickerModel::togglePhoto(const QString &photoId) {
    // The chosen photos are searched first, so a second tap removes, and choosing again appends at
    // the end: with A, B, C chosen, tapping A twice gives B, C, A. An id found in neither list
    // does nothing.
    for (int i = 0; i < _chosen.size(); ++i)
        if (_chosen.at(i).id == photoId) {
            _chosen.removeAt(i);
            recompute();
            return;
        }
    for (const PhotoEntity &photo : _shown)
        if (photo.id == photoId) {
            _chosen << photo;
            recompute();
            return;
        }
}

std::vector<ChatImageRef> PlantPhotoPickerModel::chosenRefs() const {
    std::vector<ChatImageRef> refs;
    for (const PhotoEntity &photo : _chosen) refs.push_back(ChatImageRef{0, photo.storageUrl, std::nullopt});
    return refs;
}

// False covers an empty choice as well as no chat, disposed providers or no controller; no
// reference has been added in these cases.
bool PlantPhotoPickerModel::addChosenToConversation() {
    const std::vector<ChatImageRef> refs = chosenRefs();
    if (refs.empty()) return false;
    ChatSessionContext *chat = _chat ? _chat.data() : engineContextFor<ChatSessionContext>(this);
    DurevudChatProviders *providers = chat ? chat->providers() : nullptr;
    if (!providers || providers->isDisposed()) return false;
    DurevudChatSessionController *controller = providers->controller(providers->currentConversationId());
    if (!controller) return false;
    // The composer numbers each reference as it takes it.
    for (const ChatImageRef &ref : refs) controller->addRef(ref);
    return true;
}

}  // namespace tl::orchard
