/*
 * Pages through a private copy of a photo list and deletes the shown photo. Both start and a
 * successful delete go through replaceList, which swaps the list, clamps the index and signals the
 * pager; a failed delete leaves list and index alone.
 */
#include "app/orchard/photo_pages_viewer_model.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/domain_data/photo_store.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"

namespace tl::orchard {

OwnerPhotoViewerModel::OwnerPhotoViewerModel(QObject *parent) : OrchardBoundModel(parent) {}

void OwnerPhotoViewerModel::start(const QVariantList &photos, int initialIndex) { replaceList(photos, initialIndex); }

void OwnerPhotoViewerModel::replaceList(QVariantList photos, int index) {
    _photos = std::move(photos);
    _index = _photos.isEmpty() ? 0 : std::clamp(index, 0, int(_photos.size()) - 1);
    // Directly connected handlers of listChanged run inside the emit, and a pager resetting itself
    // may write its index back; setIndex ignores writes while this is set, so the clamped index
    // survives.
    _replacing = true;
    Q_EMIT listChanged();
    _replacing = false;
    Q_EMIT changed();
    if (!_photos.isEmpty()) Q_EMIT listReplaced();
}

void OwnerPhotoViewerModel::setIndex(int index) {
    if (_replacing || index == _index || index < 0 || index >= _photos.size()) return;
    _index = index;
    Q_EMIT changed();
}

QString OwnerPhotoViewerModel::title() const { return QStringLiteral("%1 / %2").arg(_index + 1).arg(_photos.size()); }

QVariantMap OwnerPhotoViewerModel::current() const { return _photos.isEmpty() ? QVariantMap() : _photos.at(_index).toMap(); }

void OwnerPhotoViewerModel::deleteCurrent() {
    if (_photos.isEmpty() || _deleting) return;
    launchGuarded(this, deleteNow(current().value(QStringLiteral("id")).toString()));
}

QCoro::Task<void> OwnerPhotoViewerModel::deleteNow(QString photoId) {
    QPointer<OwnerPhotoViewerModel> self(this);
    _deleting = true;
    Q_EMIT changed();
    std::optional<QString> failure;
    try {
        OrchardViews *orchardViews = orchard();
        std::shared_ptr<PhotoRepository> photos = orchardViews ? orchardViews->photos() : nullptr;
        if (!photos) throw StateError(QStringLiteral("photoRepositoryProvider read before sign-in."));
        co_await photos->remove(photoId);
    } catch (const std::exception &error) {
        // Only stored here: the model may have been destroyed during the await, so members are
        // touched after the self check below.
        failure = QString::fromUtf8(error.what());
    }
    if (!self) co_return;
    _deleting = false;
    if (failure) {
        Q_EMIT changed();
        AppToast::error(QStringLiteral("删除失败: ") + *failure);
        co_return;
    }
    // The photo pressed on, wherever it stands now (the pager may have moved meanwhile); the one
    // after it takes its place, or the new last one.
    QVariantList rest = _photos;
    int index = _index;
    for (int i = 0; i < rest.size(); ++i)
        if (rest.at(i).toMap().value(QStringLiteral("id")).toString() == photoId) {
            // With index 3, removing position 1 moves the index to 2, still the same photo;
            // removing position 3 leaves 3, now the next photo, or replaceList clamps it to 2 when
            // that was the last.
            rest.removeAt(i);
            if (i < index) --index;
            break;
        }
    replaceList(rest, index);
    if (_photos.isEmpty()) Q_EMIT closeRequested();
}

}  // namespace tl::orchard
