#pragma once
// Images the user pastes or drops into the composer: compressed to what a model accepts, saved
// under the user's own chat-images folder and referred to by a ChatImageRef until the message
// that carries them is sent. Saved images are deleted again after 30 days.
//
// The compression routines themselves (compressForModel, compressForTokenBudget,
// createImageMetadataText) are shared with the file-reading tool and come with this header.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

#include "types/chat_image_ref.h"
#include "utils/model_image_compression.h"

namespace tl {

inline constexpr int kChatImageThumbnailSide = 128;
inline constexpr int kChatImageThumbnailQuality = 80;
inline constexpr int kChatImageRetentionDays = 30;

/// <user root>/tmp/chat-images. Throws StateError before the app-data root is warmed.
QString chatImagesRootPath(const QString &userId);
/// The folder of one conversation's images: the conversation id, or "draft" while the composer
/// has no conversation yet. Throws ArgumentError for a name that is not one plain folder name
/// (empty, ".", "..", or holding a path separator), so no caller can write outside the root.
QString chatImageFolderPath(const QString &userId, const QString &folderName);

/// Compresses the bytes for models, writes them under the folder with a fresh UUID name and
/// makes the thumbnail. The reference has index 0, the file's "file://" URL and the thumbnail
/// (none when it cannot be made). Compression errors (ImageFormatError) reach the caller; a
/// file that cannot be written is a StateError.
QCoro::Task<ChatImageRef> saveChatImage(QByteArray bytes, QString folderName, QString userId);

/// Base64 text of a JPEG preview whose longer side is at most 128 px (never enlarged, each side
/// at least 1 px); empty when the bytes cannot be decoded.
QString generateThumbnailB64Sync(const QByteArray &bytes);
QCoro::Task<QString> generateThumbnailB64(QByteArray bytes);

/// Deletes saved images last modified more than 30 days ago (files in the conversation folders
/// only) and the folders left empty; returns how many files were deleted. Failures on single
/// files or folders are skipped.
QCoro::Task<int> cleanupChatImages(QString userId);

/// Where photo bytes may be read from when a message is packed for a model: files inside the
/// user's chat-images folder (after resolving links) and the backend's storage host. Anything
/// else in a transcript (a hand-edited or synced line naming /etc/passwd, or a URL of some
/// other host) is refused. The default value allows nothing.
class ChatImageSources {
public:
    ChatImageSources() = default;
    /// `chatImagesRoot`: the folder local references must lie in (empty: none allowed).
    /// `storageBase`: the backend's URL; remote references must share its scheme, host and port
    /// (empty: none allowed).
    ChatImageSources(QString chatImagesRoot, QUrl storageBase);
    /// The sources of a signed-in user (no user, or no warmed app-data root: no local files).
    static ChatImageSources forUser(const std::optional<QString> &userId, const QString &backendUrl);

    /// The canonical path of a file:// reference that lies inside the root and is a regular
    /// file; none otherwise, with the reason in `why`.
    std::optional<QString> localFile(const QUrl &url, QString *why = nullptr) const;
    /// Whether a remote reference points at the storage host.
    bool allowsRemote(const QUrl &url) const;

    const QString &chatImagesRoot() const { return _root; }
    const QUrl &storageBase() const { return _storage; }

private:
    QString _root;
    QUrl _storage;
};

}  // namespace tl
