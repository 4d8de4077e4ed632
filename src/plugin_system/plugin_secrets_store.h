#pragma once
// The sensitive option values of plugins, in the platform's secure storage. Every signed-in
// user has an entry of their own ("plugin_secrets/" + user id): one account on this machine
// never reads, overwrites or deletes another's. An older shared entry ("plugin_secrets") is
// moved once into the first reading user's entry and removed.
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_options_storage.h"

namespace tl {

/// Text values by key in secure storage. Failures throw.
class SecretStorage {
public:
    virtual ~SecretStorage() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

/// The Secret Service through QtKeychain; when it does not answer, an owner-only JSON file
/// (`fallbackFile`, inside the user's own folder), which is logged once.
class KeychainSecretStorage : public SecretStorage {
public:
    explicit KeychainSecretStorage(QString fallbackFile);
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    /// Tests: skip (false) or retry (true) the Secret Service.
    static void setKeychainEnabledForTesting(bool enabled);

private:
    bool fallbackPut(const QString &key, const std::optional<QString> &value);
    std::optional<QString> fallbackGet(const QString &key) const;
    QString _fallbackFile;
};

class PluginSecretsStore {
public:
    static constexpr const char *sharedEntryKey = "plugin_secrets";
    /// The signed-in user's own entry.
    static QString entryKey(const QString &userId);
    /// The default store of a user: keychain, with the fallback file in the user's folder.
    static std::shared_ptr<SecretStorage> defaultStorage(const QString &userId);

    PluginSecretsStore(QString userId, std::shared_ptr<SecretStorage> storage);

    const QString &userId() const { return _userId; }
    /// The user's secrets; an empty, unreadable or non-object entry reads as none. A failure
    /// of the storage itself is passed on.
    QCoro::Task<PluginSecrets> read();
    /// Stores the map, or deletes the entry when it is empty.
    QCoro::Task<void> write(PluginSecrets secrets);

private:
    QString _userId;
    std::shared_ptr<SecretStorage> _storage;
};

/// Decodes an entry's text; anything but an object of objects gives what can be kept of it.
PluginSecrets decodePluginSecrets(const QString &text);
QString encodePluginSecrets(const PluginSecrets &secrets);

}  // namespace tl
