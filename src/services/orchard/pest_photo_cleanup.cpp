/*
 * Keeps a list per user, in a JSON file, of photo paths that still have to leave storage, and
 * works it off. A path enters through note, and remove strikes it through forget only after the
 * storage call finished without throwing, so a failed or interrupted removal leaves its entry for
 * removePending to try again. Each change reads the whole file, edits the list and writes it back;
 * nothing is held in memory between calls.
 */
#include "services/orchard/pest_photo_cleanup.h"

#include <QPointer>

#include "services/storage_service.h"
#include "services/supabase/backend_client.h"
#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

// A failed write is only logged: note and forget return normally and their callers are not told.
void writePending(const QString &userId, const QStringList &paths) {
    QString error;
    if (!writeJsonFileAtomic(PestPhotoCleanup::listFile(userId), Json(paths), &error))
        logLine(QStringLiteral("[pest] identification photos not noted: ") + error);
}

}  // namespace

QString PestPhotoCleanup::listFile(const QString &userId) {
    return FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("pest_identification_photos.json"));
}

// A missing, unparsable or non-array file counts as an empty list, and elements that are not text
// are skipped: ["a", 3, "b"] gives a and b.
QStringList PestPhotoCleanup::pending(const QString &userId) {
    const std::optional<QByteArray> bytes = readFileBytes(listFile(userId));
    const std::optional<Json> stored = bytes ? parseJson(*bytes) : std::nullopt;
    QStringList paths;
    if (stored && stored->is_array())
        for (const Json &path : *stored)
            if (path.is_string()) paths << fromStd(path.get<std::string>());
    return paths;
}

void PestPhotoCleanup::note(const QString &userId, const QString &storagePath) {
    QStringList paths = pending(userId);
    if (paths.contains(storagePath)) return;
    writePending(userId, paths << storagePath);
}

void PestPhotoCleanup::forget(const QString &userId, const QString &storagePath) {
    QStringList paths = pending(userId);
    if (paths.removeAll(storagePath) > 0) writePending(userId, paths);
}

QCoro::Task<bool> PestPhotoCleanup::remove(BackendClient *client, QString userId, QString storagePath) {
    // Another user's session (or none) cannot take this user's photo down: it waits for them.
    if (!client || client->currentUserId() != userId) co_return false;
    try {
        StorageService storage(client);
        auto removing = storage.remove(storagePath);
        co_await std::move(removing);
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[pest] identification photo not removed: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
    forget(userId, storagePath);
    co_return true;
}

QCoro::Task<void> PestPhotoCleanup::removePending(BackendClient *client, QString userId) {
    // The client can be destroyed while a removal is awaited; the QPointer then turns null and the
    // loop stops before the next photo.
    QPointer<BackendClient> guard(client);
    for (const QString &path : pending(userId)) {
        if (!guard) co_return;
        auto removing = remove(guard.data(), userId, path);
        co_await std::move(removing);
    }
}

}  // namespace tl::orchard
