#pragma once
// Photo bytes in the storage bucket "tree-photos": uploads retried on transient network
// failures, and deletion.
#include <QByteArray>
#include <QString>

#include <exception>

#include <qcoro/qcorotask.h>

namespace tl {

class BackendClient;

struct UploadedPhoto {
    QString storagePath;
    QString publicUrl;
    bool operator==(const UploadedPhoto &) const = default;
};

/// Whether an upload failure may pass when tried again: never an answer of the storage service
/// itself; a transport failure (no answer at all) or an error whose text names a lost
/// connection always.
bool isRetryableUploadError(const std::exception &error);

class StorageService {
public:
    explicit StorageService(BackendClient *client) : _client(client) {}

    /// At most three attempts, 500 ms after the first and 1500 ms after the second; each attempt
    /// writes a fresh "<prefix>/<uuid>.jpg".
    QCoro::Task<UploadedPhoto> uploadBytes(QByteArray bytes, QString prefix);
    QCoro::Task<void> remove(QString path);

private:
    BackendClient *_client;
};

StorageService storageServiceProvider();

}  // namespace tl
