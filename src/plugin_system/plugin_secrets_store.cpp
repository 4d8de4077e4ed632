#include "plugin_system/plugin_secrets_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <qt6keychain/keychain.h>

#include "plugin_system/plugin_user_config.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/keychain_job.h"
#include "utils/owner_only_secret_file.h"

namespace tl {
namespace {

const QString kPluginSecretService = QStringLiteral("Tolvane plugin secrets");
constexpr int kPluginKeychainLimitMs = 3000;

enum class PluginKeychainState { unknown, available, unavailable };
PluginKeychainState g_pluginKeychain = PluginKeychainState::unknown;
bool g_pluginFallbackLogged = false;

void pluginKeychainUnavailable(const QString &why, const QString &file) {
    g_pluginKeychain = PluginKeychainState::unavailable;
    if (g_pluginFallbackLogged) return;
    g_pluginFallbackLogged = true;
    logLine(QStringLiteral("[secure-storage] no secure storage answered (") + why +
            QStringLiteral("); plugin secrets are kept in an owner-only file: ") + file);
}

}  // namespace

KeychainSecretStorage::KeychainSecretStorage(QString fallbackFile) : _fallbackFile(std::move(fallbackFile)) {}

void KeychainSecretStorage::setKeychainEnabledForTesting(bool enabled) {
    g_pluginKeychain = enabled ? PluginKeychainState::unknown : PluginKeychainState::unavailable;
    g_pluginFallbackLogged = !enabled;
}

bool KeychainSecretStorage::fallbackPut(const QString &key, const std::optional<QString> &value) {
    return writeOwnerOnlySecret(_fallbackFile, key, value);
}

std::optional<QString> KeychainSecretStorage::fallbackGet(const QString &key) const {
    return readOwnerOnlySecret(_fallbackFile, key);
}

QCoro::Task<std::optional<QString>> KeychainSecretStorage::read(QString key) {
    if (g_pluginKeychain != PluginKeychainState::unavailable) {
        auto *job = new QKeychain::ReadPasswordJob(kPluginSecretService);
        job->setKey(key);
        QString why;
        QString text;
        QObject::connect(job, &QKeychain::Job::finished, job, [&text, job] { text = job->textData(); });
        auto run = runKeychainJob(job, kPluginKeychainLimitMs, &why);
        const std::optional<QKeychain::Error> error = co_await run;
        if (error && *error == QKeychain::NoError) {
            g_pluginKeychain = PluginKeychainState::available;
            co_return text;
        }
        if (error && *error == QKeychain::EntryNotFound) {
            g_pluginKeychain = PluginKeychainState::available;
            co_return fallbackGet(key);  // written while the keychain was away
        }
        pluginKeychainUnavailable(why, _fallbackFile);
    }
    co_return fallbackGet(key);
}

QCoro::Task<void> KeychainSecretStorage::write(QString key, QString value) {
    if (g_pluginKeychain != PluginKeychainState::unavailable) {
        auto *job = new QKeychain::WritePasswordJob(kPluginSecretService);
        job->setKey(key);
        job->setTextData(value);
        QString why;
        auto run = runKeychainJob(job, kPluginKeychainLimitMs, &why);
        const std::optional<QKeychain::Error> error = co_await run;
        if (error && *error == QKeychain::NoError) {
            g_pluginKeychain = PluginKeychainState::available;
            fallbackPut(key, std::nullopt);  // no stale copy in the file
            co_return;
        }
        pluginKeychainUnavailable(why, _fallbackFile);
    }
    if (!fallbackPut(key, value)) throw StateError(QStringLiteral("Cannot store the plugin secrets"));
}

QCoro::Task<void> KeychainSecretStorage::remove(QString key) {
    if (g_pluginKeychain != PluginKeychainState::unavailable) {
        auto *job = new QKeychain::DeletePasswordJob(kPluginSecretService);
        job->setKey(key);
        QString why;
        auto run = runKeychainJob(job, kPluginKeychainLimitMs, &why);
        co_await run;
    }
    if (!fallbackPut(key, std::nullopt)) throw StateError(QStringLiteral("Cannot remove the plugin secrets"));
}

QString PluginSecretsStore::entryKey(const QString &userId) {
    return QLatin1String(sharedEntryKey) + u'/' + userId;
}

std::shared_ptr<SecretStorage> PluginSecretsStore::defaultStorage(const QString &userId) {
    return std::make_shared<KeychainSecretStorage>(
        FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("plugin_secrets.json")));
}

PluginSecretsStore::PluginSecretsStore(QString userId, std::shared_ptr<SecretStorage> storage)
    : _userId(std::move(userId)), _storage(std::move(storage)) {
    if (_userId.isEmpty()) throw StateError(QStringLiteral("Plugin secrets need a signed-in user"));
}

PluginSecrets decodePluginSecrets(const QString &text) {
    PluginSecrets out;
    if (text.isEmpty()) return out;
    const std::optional<Json> json = parseJson(text);
    if (!json || !json->is_object()) return out;
    try {
        for (const auto &[key, value] : json->items()) {
            if (!value.is_object()) continue;
            QMap<QString, QString> inner;
            for (const auto &[name, v] : value.items()) inner.insert(fromStd(name), userConfigValueText(v));
            out.insert(fromStd(key), inner);
        }
    } catch (const std::exception &) {
        return {};
    }
    return out;
}

QString encodePluginSecrets(const PluginSecrets &secrets) {
    Json j = Json::object();
    for (auto it = secrets.constBegin(); it != secrets.constEnd(); ++it) {
        Json inner = Json::object();
        for (auto v = it->constBegin(); v != it->constEnd(); ++v) inner[toStd(v.key())] = toStd(v.value());
        j[toStd(it.key())] = std::move(inner);
    }
    return fromStd(j.dump());
}

QCoro::Task<PluginSecrets> PluginSecretsStore::read() {
    const QString key = entryKey(_userId);
    auto reading = _storage->read(key);
    std::optional<QString> text = co_await reading;
    if (!text) {
        // Secrets written before entries were per user: moved once into this user's entry and
        // removed, so that no other account reads them afterwards.
        auto readingShared = _storage->read(QLatin1String(sharedEntryKey));
        const std::optional<QString> shared = co_await readingShared;
        if (shared && !shared->isEmpty()) {
            auto moving = _storage->write(key, *shared);
            co_await moving;
            auto removing = _storage->remove(QLatin1String(sharedEntryKey));
            co_await removing;
            logLine(QStringLiteral("[plugins] moved the shared plugin secrets into the signed-in user's entry"));
            text = shared;
        }
    }
    co_return decodePluginSecrets(text.value_or(QString()));
}

QCoro::Task<void> PluginSecretsStore::write(PluginSecrets secrets) {
    const QString key = entryKey(_userId);
    if (secrets.isEmpty()) {
        auto removing = _storage->remove(key);
        co_await removing;
        co_return;
    }
    auto writing = _storage->write(key, encodePluginSecrets(secrets));
    co_await writing;
}

}  // namespace tl
