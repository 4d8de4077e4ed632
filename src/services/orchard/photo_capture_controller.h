#pragma once
// Files photos of trees, recipes and the photo library: an image from the picker, pasted or
// dropped bytes, or dropped files becomes a JPEG (longer side at most 1280 pixels), is named by
// the SHA-256 of that JPEG, and then either reuses the user's photo of the same content (moving
// it to the new owner when needed) or is uploaded to "tree-photos" and recorded as a new photo.
// Every run reports through one state that callers read right after the call returns; failures
// become the state's error text, not exceptions.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/domain_data/photo_store.h"

class QTemporaryDir;

namespace tl {

class BackendClient;

enum class PhotoCaptureOutcome { none, uploaded, dedupeSameTree, dedupeReparented };

struct PhotoCaptureState {
    bool isUploading = false;
    std::optional<QString> lastPhotoId;
    PhotoCaptureOutcome lastOutcome = PhotoCaptureOutcome::none;
    std::optional<QString> error;
    bool operator==(const PhotoCaptureState &) const = default;
};

enum class PhotoImageSource { camera, gallery };

/// One dropped item: a file, or bytes from memory.
struct DroppedPhotoItem {
    std::optional<QString> path;
    std::optional<QString> mimeType;
    std::optional<QByteArray> bytes;
};

struct PhotoDropSummary {
    int added = 0;
    int transferred = 0;
    int alreadyPresent = 0;
    int failed = 0;
    int skippedNonImages = 0;
    bool operator==(const PhotoDropSummary &) const = default;
    /// "新增 2 张，失败 1 张" and the like; "未处理任何文件" when every counter is zero.
    QString toDisplay() const;
};

/// An image MIME type, else a path ending in a known image extension (any case).
bool isDroppedImage(const DroppedPhotoItem &item);
/// The user-facing text of a failed upload.
QString friendlyUploadError(const std::exception &error);
/// ".jpg", ".png", … by the bytes' format, else by the MIME type; ".png" when neither says.
QString clipboardExtension(const QByteArray &bytes, const QString &mimeType);

class PhotoCaptureController : public QObject {
    Q_OBJECT
public:
    /// The path of the picked image file, none when the user cancelled.
    using ImagePicker = std::function<QCoro::Task<std::optional<QString>>(PhotoImageSource source)>;
    /// What a run reads at its start; each may answer none (signed out).
    struct Services {
        std::function<std::optional<QString>()> currentUserId;
        std::function<std::shared_ptr<PhotoRepository>()> photos;
        std::function<BackendClient *()> client;
        /// Marks a shared view stale by name and key.
        std::function<void(const QString &name, const QString &key)> invalidate;
    };

    explicit PhotoCaptureController(Services services, QObject *parent = nullptr);
    ~PhotoCaptureController() override;

    /// The platform's picker for every controller without its own (the application installs
    /// its file dialog; a build without one answers none).
    static void setPlatformImagePicker(ImagePicker picker);
    /// Tests pick without a dialog.
    void setImagePicker(ImagePicker picker) { _picker = std::move(picker); }

    const PhotoCaptureState &state() const { return _state; }

    /// Picks one image and files it; none when the pick was cancelled (the state unchanged).
    QCoro::Task<std::optional<PhotoEntity>> captureAndProcess(QString ownerId, QString ownerType, PhotoImageSource source);
    /// Files image bytes that have no file (pasted or dropped from memory).
    QCoro::Task<std::optional<PhotoEntity>> processClipboardBytes(QByteArray bytes, QString mimeType, QString ownerId, QString ownerType);
    /// Files one image file.
    QCoro::Task<std::optional<PhotoEntity>> processFile(QString path, QString ownerId, QString ownerType);
    /// Files dropped items one after another for a tree's album.
    QCoro::Task<PhotoDropSummary> processPhotoDrop(QList<DroppedPhotoItem> items, QString treeId);
    QCoro::Task<PhotoDropSummary> processPhotoDropByOwner(QList<DroppedPhotoItem> items, QString ownerId, QString ownerType);

Q_SIGNALS:
    void stateChanged();

private:
    void setState(PhotoCaptureState state);
    void finishWithError(QString error);
    void invalidatePhotoViews(const QString &ownerId, const QString &ownerType, const std::optional<QString> &photoId);
    QString bufferFolder();

    Services _services;
    ImagePicker _picker;
    PhotoCaptureState _state;
    std::unique_ptr<QTemporaryDir> _buffer;
};

}  // namespace tl
