/*
 * Uploads photos under generated names and deletes them by path, passing every request to the
 * backend client. A failed upload goes through isRetryableUploadError, which decides between
 * another attempt and handing the error to the caller; deletion is tried once.
 */
#include "services/storage_service.h"

#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include "services/supabase/backend_client.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {
namespace {
const QString kTreePhotosBucket = QStringLiteral("tree-photos");
}  // namespace

bool isRetryableUploadError(const std::exception &error) {
    // Status 0 means no HTTP answer came. A backend error is settled here, so its text is never
    // searched: a 503 is final whatever its message says.
    if (const auto *backend = dynamic_cast<const BackendException *>(&error)) return backend->error().status == 0;
    if (dynamic_cast<const SocketError *>(&error)) return true;
    const QString text = QString::fromUtf8(error.what());
    for (const char *word : {"ClientException", "SocketException", "HandshakeException", "TimeoutException",
                             "Connection closed", "Read failed", "Connection reset"})
        if (text.contains(QLatin1String(word))) return true;
    return false;
}

QCoro::Task<UploadedPhoto> StorageService::uploadBytes(QByteArray bytes, QString prefix) {
    const QString contentType = QStringLiteral("image/jpeg");
    const QString cacheControl = QStringLiteral("3600");
    for (int attempt = 1;; ++attempt) {
        // Uploads do not overwrite (upsert is false). If an attempt stored the object but its
        // answer was lost, reusing the name could collide with it, so each attempt gets its own.
        const QString path = prefix + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg");
        int waitMs = 0;
        try {
            auto upload = _client->uploadObject(kTreePhotosBucket, path, bytes, contentType, cacheControl, false);
            co_await upload;
            co_return UploadedPhoto{path, _client->publicUrl(kTreePhotosBucket, path)};
        } catch (const std::exception &e) {
            // The third failure, or one that is not retryable, leaves with its original exception
            // type.
            if (attempt >= 3 || !isRetryableUploadError(e)) throw;
            waitMs = attempt == 1 ? 500 : 1500;
            logLine(QStringLiteral("[storage] upload attempt %1 failed, retrying: ").arg(attempt) + QString::fromUtf8(e.what()));
        }
        // The wait sits outside the catch block because C++ does not allow co_await inside a
        // handler; waitMs carries the delay out.
        QTimer pause;
        pause.setSingleShot(true);
        pause.setTimerType(Qt::PreciseTimer);  // the waits are part of the retry contract
        pause.start(waitMs);
        co_await pause;
    }
}

QCoro::Task<void> StorageService::remove(QString path) {
    auto removal = _client->removeObjects(kTreePhotosBucket, QStringList{path});
    co_await removal;
}

// Each call returns a new service object that only points to the provider's client and does not
// own it.
StorageService storageServiceProvider() { return StorageService(&supabaseClientProvider()); }

}  // namespace tl
