#pragma once
// A photo uploaded only for the vision model to look at is taken down once the model answered.
// Until it is gone its storage path is noted in the user's app-data folder, so that a removal cut
// short (the user signed out meanwhile, the backend could not be reached) runs again at the
// user's next sign-in instead of leaving a public picture behind.
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace tl {
class BackendClient;
}

namespace tl::orchard {

class PestPhotoCleanup {
public:
    static QString listFile(const QString &userId);
    static QStringList pending(const QString &userId);
    static void note(const QString &userId, const QString &storagePath);
    static void forget(const QString &userId, const QString &storagePath);
    /// Takes the photo down while `userId` is the client's signed-in user; a photo that cannot
    /// be removed now stays noted. True when it is gone.
    static QCoro::Task<bool> remove(BackendClient *client, QString userId, QString storagePath);
    /// Every noted photo of the signed-in user, one after another.
    static QCoro::Task<void> removePending(BackendClient *client, QString userId);
};

}  // namespace tl::orchard
