#pragma once
// The photo album of one owner (a tree, a cooking recipe): the owner's photos as the shared views
// hold them, the upload through the capture flow's image picker, files dropped on the album, the
// delete of one photo, and the refresh of every list that can hold the owner's photos.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "services/domain_data/photo_store.h"

namespace tl {
class PhotoCaptureController;
}

namespace tl::orchard {

/// {id, storageUrl, tileUrl (the thumbnail, else the full image), treeId, capturedAt
/// ("2024-05-03 07:09", local time)}.
QVariantMap photoItem(const PhotoEntity &photo);
/// The keys of `photoItem`, the roles of a list of photos shown with it.
QList<QByteArray> photoItemRoles();

class OwnerPhotoAlbumModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "tree" (the list is the tree's) or another owner type (the owner's list).
    Q_PROPERTY(QString ownerType READ ownerType WRITE setOwnerType NOTIFY changed)
    Q_PROPERTY(QString ownerId READ ownerId WRITE setOwnerId NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// Newest capture first: see `photoItem`; changed in place.
    Q_PROPERTY(tl::RowListModelBase *photos READ photoModel CONSTANT)
    /// Dropped files are being stored.
    Q_PROPERTY(bool dropping READ dropping NOTIFY changed)
    /// An upload of the application's capture flow runs (from any album) or a drop is stored.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    explicit OwnerPhotoAlbumModel(QObject *parent = nullptr);
    explicit OwnerPhotoAlbumModel(OrchardContext *context, QObject *parent = nullptr) : OwnerPhotoAlbumModel(parent) { setContext(context); }

    QString ownerType() const { return _ownerType; }
    void setOwnerType(const QString &type);
    QString ownerId() const { return _ownerId; }
    void setOwnerId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList photos() const { return _photos->toList(); }
    MapListModel *photoModel() const { return _photos.get(); }
    bool dropping() const { return _dropping; }
    bool busy() const;

    /// Picks one image and files it for the owner; the outcome as a toast.
    Q_INVOKABLE void upload();
    /// Files dropped on the album (text/uri-list): the summary as a 3 s toast.
    Q_INVOKABLE void dropUrls(const QList<QUrl> &urls);
    /// Deletes one photo (after the caller asked), then "已删除".
    Q_INVOKABLE void deletePhoto(const QString &photoId);
    /// Marks the owner's lists stale (the viewer closed, a photo changed).
    Q_INVOKABLE void refreshLists();

    QCoro::Task<void> uploadNow();
    QCoro::Task<void> dropNow(QList<QUrl> urls);
    QCoro::Task<void> deleteNow(QString photoId);

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _ownerType;
    QString _ownerId;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _photos;
    bool _dropping = false;
    QPointer<PhotoCaptureController> _capture;  // the controller whose state changes are followed
};

}  // namespace tl::orchard
