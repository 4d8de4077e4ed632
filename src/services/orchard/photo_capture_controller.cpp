/*
 * Takes a picked, dropped or pasted image, converts it to JPEG and files it under an owner such as
 * a tree. Every source ends in processFile, which hashes the JPEG, looks for the user's existing
 * photo with that hash, and either keeps it, moves it to the new owner, or uploads the bytes and
 * inserts a row. Pasted bytes are first written to a private folder so that they too arrive as a
 * path. Progress, outcome and error are published through one shared state, which drops read after
 * each item, so items must run one at a time. Views are told to refresh after a photo is stored,
 * found or moved.
 */
#include "services/orchard/photo_capture_controller.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "services/orchard/orchard_views.h"
#include "services/storage_service.h"
#include "services/supabase/backend_types.h"
#include "utils/image_upload_compression.h"
#include "utils/log.h"

namespace tl {
namespace {

/// Payloads above this size are hashed off the event loop.
constexpr qsizetype kInPlaceHashLimit = 204800;

// Holds the process-wide picker, empty until setPlatformImagePicker fills it. Creating it on first
// use avoids depending on the order in which static objects start.
PhotoCaptureController::ImagePicker &platformPicker() {
    static PhotoCaptureController::ImagePicker picker;
    return picker;
}

QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Takes the bytes by value so they outlive the suspension; QByteArray shares its data, so this is
// no deep copy. Exactly 204800 bytes is still hashed in place, and one more goes to the thread
// pool.
QCoro::Task<QString> contentHash(QByteArray bytes) {
    if (bytes.size() <= kInPlaceHashLimit) co_return sha256Hex(bytes);
    co_return co_await QtConcurrent::run(QThreadPool::globalInstance(), [bytes] { return sha256Hex(bytes); });
}

QString errorText(const std::exception &error) { return QString::fromUtf8(error.what()); }

}  // namespace

// Leaves out counts of zero and joins the rest: two added and one failed give "新增 2 张，失败 1 张".
QString PhotoDropSummary::toDisplay() const {
    QStringList parts;
    auto add = [&parts](int n, const char *before, const char *after) {
        if (n > 0) parts << QString::fromUtf8(before) + QString::number(n) + QString::fromUtf8(after);
    };
    add(added, "新增 ", " 张");
    add(transferred, "转移 ", " 张");
    add(alreadyPresent, "已在此相册 ", " 张");
    add(failed, "失败 ", " 张");
    add(skippedNonImages, "跳过非图片 ", " 个");
    return parts.isEmpty() ? QStringLiteral("未处理任何文件") : parts.join(QStringLiteral("，"));
}

// Either sign is enough: an image MIME type, or a known extension when the type is missing or
// generic. The name is lowered first, so C:\pics\A.JPG is tested as a.jpg. Forward slashes need no
// splitting, since only the ending matters.
bool isDroppedImage(const DroppedPhotoItem &item) {
    if (item.mimeType.value_or(QString()).toLower().startsWith(QLatin1String("image/"))) return true;
    const QString name = item.path.value_or(QString()).section(u'\\', -1).toLower();
    for (const char *ext : {".jpg", ".jpeg", ".png", ".heic", ".heif", ".webp", ".gif", ".bmp"})
        if (name.endsWith(QLatin1String(ext))) return true;
    return false;
}

// The order of the tests decides the message. A status from the service wins, then words found in
// the error text, and a backend error without a status is taken for a network failure only after
// the timeout test, so a timed-out request still gets the timeout message.
QString friendlyUploadError(const std::exception &error) {
    const auto *backend = dynamic_cast<const BackendException *>(&error);
    // An answer of the storage service itself.
    if (backend && backend->error().status > 0)
        return QStringLiteral("上传失败（服务端 %1）：%2").arg(QString::number(backend->error().status), backend->error().message);
    const QString text = errorText(error);
    auto has = [&text](const char *word) { return text.contains(QLatin1String(word), Qt::CaseInsensitive); };
    if (has("Read failed") || has("Connection reset") || has("Connection closed") || has("remote host closed"))
        return QStringLiteral("网络连接中断，照片上传失败，请检查网络后重试");
    if (has("TimeoutException") || has("timed out")) return QStringLiteral("上传超时，请检查网络后重试");
    // No answer at all: this client's transport failures carry no status.
    if (has("SocketException") || has("HandshakeException") || backend) return QStringLiteral("网络异常，照片上传失败，请检查网络后重试");
    return QStringLiteral("照片上传失败，请重试");
}

// The bytes outrank the declared type: PNG data announced as image/jpeg gets .png. The type is
// used only when the format is not recognised, and .png is the last resort.
QString clipboardExtension(const QByteArray &bytes, const QString &mimeType) {
    switch (sniffImageFormat(bytes)) {
    case ImageFormatKind::jpeg: return QStringLiteral(".jpg");
    case ImageFormatKind::png: return QStringLiteral(".png");
    case ImageFormatKind::gif: return QStringLiteral(".gif");
    case ImageFormatKind::webp: return QStringLiteral(".webp");
    case ImageFormatKind::bmp: return QStringLiteral(".bmp");
    case ImageFormatKind::heic: return QStringLiteral(".heic");
    case ImageFormatKind::unknown: break;
    }
    const QString mime = mimeType.toLower();
    if (mime == u"image/jpeg" || mime == u"image/jpg") return QStringLiteral(".jpg");
    if (mime == u"image/webp") return QStringLiteral(".webp");
    if (mime == u"image/gif") return QStringLiteral(".gif");
    if (mime == u"image/bmp") return QStringLiteral(".bmp");
    if (mime == u"image/heic" || mime == u"image/heif") return QStringLiteral(".heic");
    return QStringLiteral(".png");
}

PhotoCaptureController::PhotoCaptureController(Services services, QObject *parent) : QObject(parent), _services(std::move(services)) {}

PhotoCaptureController::~PhotoCaptureController() = default;

// Affects every controller that has no picker of its own, including those that already exist,
// because the picker is looked up at each capture.
void PhotoCaptureController::setPlatformImagePicker(ImagePicker picker) { platformPicker() = std::move(picker); }

// An equal state emits nothing. The new state is stored before the signal goes out, so a listener
// that reads the controller sees the current values.
void PhotoCaptureController::setState(PhotoCaptureState state) {
    if (state == _state) return;
    _state = std::move(state);
    Q_EMIT stateChanged();
}

// Ends a run as failed and clears the photo id and outcome, so nothing from an earlier success
// stays beside the error.
void PhotoCaptureController::finishWithError(QString error) {
    setState(PhotoCaptureState{false, std::nullopt, PhotoCaptureOutcome::none, std::move(error)});
}

// Refreshes the views for one owner. A move between owners needs two calls, one for the old owner
// and one for the new. The by-tree view is keyed by the bare id, the by-owner view by type and id
// together.
void PhotoCaptureController::invalidatePhotoViews(const QString &ownerId, const QString &ownerType, const std::optional<QString> &photoId) {
    if (!_services.invalidate) return;
    _services.invalidate(orchard::views::photosByOwner, photoOwnerKey(ownerType, ownerId));
    if (ownerType == u"tree") _services.invalidate(orchard::views::photosByTree, ownerId);
    _services.invalidate(orchard::views::allUserPhotos, QString());
    if (photoId) _services.invalidate(orchard::views::photoById, *photoId);
}

QString PhotoCaptureController::bufferFolder() {
    // Pasted images are private: a folder of this process only (mode 0700, unpredictable name),
    // removed with the controller.
    if (!_buffer || !_buffer->isValid()) _buffer = std::make_unique<QTemporaryDir>();
    // Reached when even a fresh folder could not be created. processClipboardBytes catches this
    // and reports it as a buffering error.
    if (!_buffer->isValid()) throw TlError(_buffer->errorString());
    return _buffer->path();
}

QCoro::Task<std::optional<PhotoEntity>> PhotoCaptureController::captureAndProcess(QString ownerId, QString ownerType,
                                                                                  PhotoImageSource source) {
    // The controller's own picker takes precedence over the process-wide one.
    const ImagePicker &picker = _picker ? _picker : platformPicker();
    // This build has no camera, and without a picker nothing can be picked. (The await stays out
    // of a conditional expression: the compiler mishandles the picked value's lifetime there.)
    std::optional<QString> picked;
    if (picker) {
        auto picking = picker(source);
        picked = co_await std::move(picking);
    }
    // Nothing picked is not an error: the state stays as it was and no signal is sent.
    if (!picked) co_return std::nullopt;
    co_return co_await processFile(*picked, ownerId, ownerType);
}

QCoro::Task<std::optional<PhotoEntity>> PhotoCaptureController::processFile(QString path, QString ownerId, QString ownerType) {
    // The controller may be deleted while a step is awaited. This pointer then becomes null, so it
    // is tested after an await before members are used; a new await here needs the same test.
    QPointer<PhotoCaptureController> self(this);
    setState(PhotoCaptureState{true, std::nullopt, PhotoCaptureOutcome::none, std::nullopt});
    // Read once and used for the duplicate search, the upload and the row, so all three name the
    // same user even if the session changes meanwhile.
    const std::optional<QString> user = _services.currentUserId ? _services.currentUserId() : std::nullopt;
    if (!user) {
        finishWithError(QStringLiteral("Not signed in."));
        co_return std::nullopt;
    }

    QByteArray jpeg;
    std::optional<QString> failure;
    try {
        jpeg = co_await compressFileToJpegOffThread(path);
    } catch (const std::exception &error) {
        // Kept aside instead of reported at once, so that the test for a deleted controller comes
        // before the state is touched.
        failure = errorText(error);
    }
    if (!self) co_return std::nullopt;
    if (failure) {
        finishWithError(QStringLiteral("Failed to read / convert image: ") + *failure);
        co_return std::nullopt;
    }
    // Hashes the converted JPEG, not the source file. Two different files that convert to the same
    // bytes therefore count as one photo.
    const QString hash = co_await contentHash(jpeg);
    if (!self) co_return std::nullopt;
    logLine(QStringLiteral("[photo] %1 bytes, hash %2").arg(jpeg.size()).arg(hash.left(12)));

    std::shared_ptr<PhotoRepository> photos;
    std::optional<PhotoEntity> existing;
    try {
        photos = _services.photos ? _services.photos() : nullptr;
        if (photos) existing = co_await photos->findByHash(hash, *user);
    } catch (const std::exception &error) {
        // A failed probe is no duplicate: the image is uploaded as new.
        logLine(QStringLiteral("[photo] duplicate probe failed: ") + errorText(error));
    }
    if (!self) co_return std::nullopt;
    // The photo is already where it belongs, so nothing is uploaded or written. The outcome is
    // called dedupeSameTree for every owner type, not just trees.
    if (existing && existing->ownerType == ownerType && existing->ownerId == ownerId) {
        invalidatePhotoViews(ownerId, ownerType, existing->id);
        setState(PhotoCaptureState{false, existing->id, PhotoCaptureOutcome::dedupeSameTree, std::nullopt});
        co_return existing;
    }
    if (existing) {
        // A copy that remembers the previous owner, whose views must be refreshed as well once the
        // photo has moved.
        const PhotoEntity before = *existing;
        std::optional<QString> moveError;
        try {
            const PhotoEntity moved = co_await photos->reassignOwner(before.id, ownerType, ownerId);
            if (!self) co_return std::nullopt;
            invalidatePhotoViews(before.ownerId, before.ownerType, before.id);
            invalidatePhotoViews(ownerId, ownerType, before.id);
            setState(PhotoCaptureState{false, before.id, PhotoCaptureOutcome::dedupeReparented, std::nullopt});
            co_return moved;
        } catch (const std::exception &error) {
            moveError = errorText(error);
        }
        if (!self) co_return std::nullopt;
        // The move failed, so the photo keeps its old owner. The existing photo is still returned,
        // with the reason in the state's error, and is not uploaded a second time.
        invalidatePhotoViews(before.ownerId, before.ownerType, before.id);
        setState(PhotoCaptureState{false, before.id, PhotoCaptureOutcome::dedupeSameTree,
                                   QStringLiteral("该照片已存在但无法转移到当前相册：") + *moveError});
        co_return before;
    }

    UploadedPhoto uploaded;
    try {
        BackendClient *client = _services.client ? _services.client() : nullptr;
        if (!client) throw StateError(QStringLiteral("Not signed in."));
        // The temporary service lives until the whole awaited expression is finished, so it lasts
        // through the upload.
        uploaded = co_await StorageService(client).uploadBytes(jpeg, *user);
    } catch (const std::exception &error) {
        if (self) finishWithError(friendlyUploadError(error));
        co_return std::nullopt;
    }
    if (!self) co_return std::nullopt;
    try {
        // Thrown inside the try block, so a missing repository takes the same path as a failed
        // insert and the uploaded object is removed.
        if (!photos) throw StateError(QStringLiteral("photoRepositoryProvider read before sign-in."));
        const PhotoEntity stored = co_await photos->insertPhoto(*user, ownerType, ownerId, uploaded.storagePath, uploaded.publicUrl, hash);
        // The row exists by now, so the photo is returned even if the controller is gone; just the
        // views and the state are skipped.
        if (!self) co_return stored;
        invalidatePhotoViews(ownerId, ownerType, stored.id);
        setState(PhotoCaptureState{false, stored.id, PhotoCaptureOutcome::uploaded, std::nullopt});
        co_return stored;
    } catch (const std::exception &error) {
        // The object just uploaded has no row: remove it, whatever the removal answers.
        if (BackendClient *client = _services.client ? _services.client() : nullptr)
            [](BackendClient *client, QString path) -> QCoro::Task<void> {
                // The client and path come in as parameters, not captures: the coroutine keeps its
                // parameters, while the closure itself is gone after this statement. The task is
                // not awaited, so the insert error is reported without waiting for the removal.
                try {
                    co_await StorageService(client).remove(path);
                } catch (const std::exception &) {
                }
            }(client, uploaded.storagePath);
        if (self) finishWithError(QStringLiteral("DB insert failed: ") + errorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<PhotoEntity>> PhotoCaptureController::processClipboardBytes(QByteArray bytes, QString mimeType, QString ownerId,
                                                                                      QString ownerType) {
    if (bytes.isEmpty()) {
        // Starts from the current state and changes only the error, so the last photo id and
        // outcome stay. The same is done below when buffering fails.
        PhotoCaptureState next = _state;
        next.error = QStringLiteral("Empty clipboard image.");
        setState(next);
        co_return std::nullopt;
    }
    QPointer<PhotoCaptureController> self(this);
    const QString rawHash = co_await contentHash(bytes);
    if (!self) co_return std::nullopt;
    QString path;
    try {
        // Naming the file by the hash of the raw bytes means that pasting the same image again
        // reuses one file. This hash plays no part in the duplicate search, which uses the
        // converted JPEG.
        path = bufferFolder() + QStringLiteral("/clipboard_") + rawHash + clipboardExtension(bytes, mimeType);
        QSaveFile file(path);
        // The steps run in order and stop at the first failure, with a short write counting as
        // one. QSaveFile puts the file in place only on commit, so a partly written image never
        // appears under this path.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) throw TlError(file.errorString());
    } catch (const std::exception &error) {
        PhotoCaptureState next = _state;
        next.error = QStringLiteral("Failed to buffer clipboard image: ") + errorText(error);
        setState(next);
        co_return std::nullopt;
    }
    co_return co_await processFile(path, ownerId, ownerType);
}

QCoro::Task<PhotoDropSummary> PhotoCaptureController::processPhotoDrop(QList<DroppedPhotoItem> items, QString treeId) {
    co_return co_await processPhotoDropByOwner(std::move(items), treeId, QStringLiteral("tree"));
}

QCoro::Task<PhotoDropSummary> PhotoCaptureController::processPhotoDropByOwner(QList<DroppedPhotoItem> items, QString ownerId,
                                                                              QString ownerType) {
    QPointer<PhotoCaptureController> self(this);
    PhotoDropSummary summary;
    QList<DroppedPhotoItem> images;
    for (const DroppedPhotoItem &item : items)
        if (isDroppedImage(item)) images << item;
    // With five items of which three are images, this is 2. Skipped items are not counted as
    // failures.
    summary.skippedNonImages = int(items.size() - images.size());
    // One after another: the outcome of each is read from the state right after it finishes.
    for (const DroppedPhotoItem &item : images) {
        std::optional<PhotoEntity> photo;
        try {
            // A path is preferred over bytes. An item with neither passes on an empty array, which
            // is refused and counted as failed. The assumed PNG type matters only when the format
            // cannot be told from the bytes.
            if (item.path && !item.path->isEmpty())
                photo = co_await processFile(*item.path, ownerId, ownerType);
            else
                photo = co_await processClipboardBytes(item.bytes.value_or(QByteArray()), item.mimeType.value_or(QStringLiteral("image/png")),
                                                       ownerId, ownerType);
        } catch (const std::exception &) {
            // One image that throws counts as failed and the loop goes on to the next.
            photo.reset();
        }
        // The drop stops here with the counts so far; the image just handled is not among them.
        if (!self) co_return summary;
        if (!photo) {
            ++summary.failed;
            continue;
        }
        // Must be read before the next image starts, because processFile resets the outcome at its
        // beginning.
        switch (_state.lastOutcome) {
        case PhotoCaptureOutcome::none:
        case PhotoCaptureOutcome::uploaded: ++summary.added; break;
        case PhotoCaptureOutcome::dedupeSameTree: ++summary.alreadyPresent; break;
        case PhotoCaptureOutcome::dedupeReparented: ++summary.transferred; break;
        }
    }
    // Runs once after the loop, even if every image failed or none was found. No single photo is
    // named, so the by-id view is left alone.
    if (_services.invalidate) {
        _services.invalidate(orchard::views::photosByOwner, photoOwnerKey(ownerType, ownerId));
        if (ownerType == u"tree") _services.invalidate(orchard::views::photosByTree, ownerId);
        _services.invalidate(orchard::views::allUserPhotos, QString());
    }
    co_return summary;
}

}  // namespace tl
