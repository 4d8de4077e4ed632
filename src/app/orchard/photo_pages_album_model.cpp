/*
 * Shows one owner's photos from the shared view cache and runs upload, drop and delete for that
 * owner. A new owner type or id, or a change of the orchard, leads through recompute to
 * recomputeNow, which peeks at the cached list and fills the row model. The three actions are
 * coroutines started through launchGuarded, and each checks after its await that the model still
 * exists. Upload and delete then invalidate the owner's lists instead of patching the rows by
 * hand.
 */
#include "app/orchard/photo_pages_album_model.h"

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/photo_views.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

QString uploadToast(PhotoCaptureOutcome outcome) {
    switch (outcome) {
    case PhotoCaptureOutcome::dedupeReparented: return QStringLiteral("这张照片已从其他位置转移到当前相册");
    case PhotoCaptureOutcome::dedupeSameTree: return QStringLiteral("这张照片已在当前相册中");
    case PhotoCaptureOutcome::uploaded: return QStringLiteral("照片已添加到相册");
    case PhotoCaptureOutcome::none: break;
    }
    // Reached by none, which breaks out of the switch: a photo came back without a recorded
    // outcome, so the text stays neutral.
    return QStringLiteral("照片已添加");
}

}  // namespace

QList<QByteArray> photoItemRoles() { return {"id", "storageUrl", "tileUrl", "treeId", "capturedAt"}; }

QVariantMap photoItem(const PhotoEntity &photo) {
    // A thumbnail that is set but empty counts as missing too, so the tile falls back to the full
    // image.
    const QString tile = photo.thumbnailUrl && !photo.thumbnailUrl->isEmpty() ? *photo.thumbnailUrl : photo.storageUrl;
    return {{QStringLiteral("id"), photo.id},
            {QStringLiteral("storageUrl"), photo.storageUrl},
            {QStringLiteral("tileUrl"), tile},
            {QStringLiteral("treeId"), photo.treeId.value_or(QString())},
            {QStringLiteral("capturedAt"), photo.capturedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))}};
}

OwnerPhotoAlbumModel::OwnerPhotoAlbumModel(QObject *parent)
    : OrchardBoundModel(parent),
      _photos(std::make_unique<MapListModel>(photoItemRoles(), QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &OwnerPhotoAlbumModel::recompute);
}

void OwnerPhotoAlbumModel::setOwnerType(const QString &type) {
    if (type == _ownerType) return;
    _ownerType = type;
    recompute();
}

void OwnerPhotoAlbumModel::setOwnerId(const QString &id) {
    if (id == _ownerId) return;
    _ownerId = id;
    recompute();
}

bool OwnerPhotoAlbumModel::busy() const { return _dropping || (_capture && _capture->state().isUploading); }

void OwnerPhotoAlbumModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void OwnerPhotoAlbumModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    PhotoCaptureController *capture = orchardViews ? orchardViews->photoCapture() : nullptr;
    // The controller can change with the orchard, so the old one's signals are dropped before the
    // new one's are followed; otherwise changed would still fire for a controller that busy no
    // longer reads. A destroyed controller has already nulled the QPointer and needs no
    // disconnect.
    if (capture != _capture) {
        if (_capture) disconnect(_capture, nullptr, this, nullptr);
        _capture = capture;
        if (capture) connect(capture, &PhotoCaptureController::stateChanged, this, &OwnerPhotoAlbumModel::changed);
    }
    // Each setter recomputes on its own, so a half-set owner (a type without an id) passes through
    // here and waits in loading instead of asking the cache with a partial key.
    if (!orchardViews || _ownerType.isEmpty() || _ownerId.isEmpty()) {
        _state = QStringLiteral("loading");
        _photos->clear();
        Q_EMIT changed();
        return;
    }
    // A tree's photos are keyed by its id alone; other owners need type and id together in the
    // key.
    const KeyedViewCache::View view = _ownerType == u"tree" ? orchardViews->cache().peek(views::photosByTree, _ownerId)
                                                             : orchardViews->cache().peek(views::photosByOwner, photoOwnerKey(_ownerType, _ownerId));
    // The pointer form of any_cast yields null for another type instead of throwing, which then
    // counts as not loaded yet.
    const auto *list = view.value ? std::any_cast<QList<PhotoEntity>>(&*view.value) : nullptr;
    // A failure shows until a later value replaces it.
    if (view.error && !view.loading) {
        // Tested before the value, so a failed refresh hides the rows of an earlier load. While a
        // retry is loading this branch is skipped, and a value still held shows again.
        _state = QStringLiteral("error");
        _errorText = *view.error;
        _photos->clear();
    } else if (!list) {
        _state = QStringLiteral("loading");
        _photos->clear();
    } else {
        _state = QStringLiteral("ready");
        QList<QVariantMap> photos;
        for (const PhotoEntity &photo : *list) photos << photoItem(photo);
        _photos->setRows(std::move(photos));
    }
    Q_EMIT changed();
}

void OwnerPhotoAlbumModel::refreshLists() {
    if (OrchardViews *orchardViews = orchard(); orchardViews && !_ownerId.isEmpty())
        invalidateOwnerPhotoLists(orchardViews->cache(), _ownerType, _ownerId);
}

void OwnerPhotoAlbumModel::upload() {
    launchGuarded(this, uploadNow(), [](const QString &error) { AppToast::error(error); });
}

QCoro::Task<void> OwnerPhotoAlbumModel::uploadNow() {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews || busy()) co_return;
    QPointer<OwnerPhotoAlbumModel> self(this);
    QPointer<PhotoCaptureController> capture = orchardViews->photoCapture();
    auto run = capture->captureAndProcess(_ownerId, _ownerType, PhotoImageSource::gallery);
    const std::optional<PhotoEntity> photo = co_await std::move(run);
    // Either object can be destroyed while the pick or the upload is pending, so no member is
    // touched before this check.
    if (!self || !capture) co_return;
    if (!photo) {
        // A cancelled pick leaves no error; a failed step says why.
        const QString error = capture->state().error.value_or(QString());
        if (!error.isEmpty()) AppToast::error(error);
        co_return;
    }
    refreshLists();
    AppToast::success(uploadToast(capture->state().lastOutcome));
}

void OwnerPhotoAlbumModel::dropUrls(const QList<QUrl> &urls) {
    launchGuarded(this, dropNow(urls), [](const QString &error) { logLine(QStringLiteral("[photos] drop failed: ") + error); });
}

QCoro::Task<void> OwnerPhotoAlbumModel::dropNow(QList<QUrl> urls) {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews || urls.isEmpty()) co_return;
    // Only files on this machine are read; anything else is counted by its name.
    QList<DroppedPhotoItem> items;
    for (const QUrl &url : urls) items << DroppedPhotoItem{url.isLocalFile() ? url.toLocalFile() : url.toString(), std::nullopt, std::nullopt};
    QPointer<OwnerPhotoAlbumModel> self(this);
    // Set and announced before the await, so that busy already blocks an upload while the files
    // are stored.
    _dropping = true;
    Q_EMIT changed();
    PhotoDropSummary summary;
    try {
        auto storing = orchardViews->photoCapture()->processPhotoDropByOwner(items, _ownerId, _ownerType);
        summary = co_await std::move(storing);
    } catch (const std::exception &) {
        // Each file's failure is counted in the summary; this only keeps the flag honest.
        summary.failed = int(items.size());
    }
    if (!self) co_return;
    _dropping = false;
    Q_EMIT changed();
    AppToast::info(summary.toDisplay(), 3000);
}

void OwnerPhotoAlbumModel::deletePhoto(const QString &photoId) {
    launchGuarded(this, deleteNow(photoId), [](const QString &error) { logLine(QStringLiteral("[photos] delete failed: ") + error); });
}

QCoro::Task<void> OwnerPhotoAlbumModel::deleteNow(QString photoId) {
    OrchardViews *orchardViews = orchard();
    std::shared_ptr<PhotoRepository> photos = orchardViews ? orchardViews->photos() : nullptr;
    if (!photos) throw StateError(QStringLiteral("photoRepositoryProvider read before sign-in."));
    QPointer<OwnerPhotoAlbumModel> self(this);
    co_await photos->remove(photoId);
    if (!self) co_return;
    // Reached only when remove did not throw, so a failed delete neither refreshes the lists nor
    // reports success.
    refreshLists();
    AppToast::success(QStringLiteral("已删除"));
}

}  // namespace tl::orchard
