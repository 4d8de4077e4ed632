#pragma once
// Where the API keys of the user's custom models live: the platform's secure storage (the
// Secret Service through QtKeychain). When no secure storage answers, the keys go to a file
// readable by the owner only under the user's app-data folder; that is logged once.
//
// Keys stay on the device they were entered on: the entry of a custom model's endpoint is
// named after the model's row and the endpoint's role (`deviceReference`), so the shared row
// names no device's key and each device of the user holds the key it was given. Rows written
// before that carry a random reference ("api_key_ref") that only the device that wrote it can
// resolve.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class CustomModelKeyStore {
public:
    /// `fallbackFile`: the owner-only file used when secure storage does not answer.
    /// `service`: the secure-storage service the entries are filed under.
    explicit CustomModelKeyStore(QString fallbackFile, QString service = QStringLiteral("Tolvane custom model keys"));

    /// A new random reference (how keys were filed before they were filed by row and role).
    static QString newReference();
    /// The entry of this device's key for one endpoint (`role`) of the custom model `rowId`.
    static QString deviceReference(const QString &rowId, const QString &role);

    QCoro::Task<void> write(QString reference, QString apiKey);
    /// The key, or none when nothing is stored under the reference.
    QCoro::Task<std::optional<QString>> read(QString reference);
    QCoro::Task<void> remove(QString reference);

    const QString &fallbackFile() const { return _fallbackFile; }
    /// Whether the secure storage answered (false once it failed in this process).
    static bool secureStorageAvailable();
    /// Tests: skip (false) or retry (true) the secure storage.
    static void setSecureStorageEnabledForTesting(bool enabled);

private:
    QCoro::Task<bool> keychainWrite(const QString &reference, const QString &apiKey);
    QCoro::Task<std::optional<std::optional<QString>>> keychainRead(const QString &reference);
    QCoro::Task<bool> keychainRemove(const QString &reference);
    bool fallbackWrite(const QString &reference, const std::optional<QString> &apiKey);
    std::optional<QString> fallbackRead(const QString &reference) const;

    QString _fallbackFile;
    QString _service;
};

}  // namespace tl
