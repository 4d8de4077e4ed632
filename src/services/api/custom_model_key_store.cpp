/*
 * Files each API key under a reference, trying the platform keychain first and an owner-only file
 * second. The public write, read and remove each await their keychain counterpart and then turn to
 * the file as its outcome requires. Whether the keychain works is remembered process-wide, so one
 * failed write or read makes every store instance skip it from then on.
 */
#include "services/api/custom_model_key_store.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QDir>
#include <QUuid>

#include <qt6keychain/keychain.h>

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/keychain_job.h"
#include "utils/owner_only_secret_file.h"

namespace tl {
namespace {

constexpr int kKeychainLimitMs = 3000;

// Starts as unknown, and the keychain is still tried in that state. Once unavailable, only the
// testing switch leads back.
enum class Availability { unknown, available, unavailable };
Availability g_availability = Availability::unknown;
bool g_fallbackLogged = false;

void noteUnavailable(const QString &why, const QString &file) {
    g_availability = Availability::unavailable;
    if (g_fallbackLogged) return;
    g_fallbackLogged = true;
    logLine(QStringLiteral("[secure-storage] no secure storage answered (") + why +
            QStringLiteral("); custom model keys are kept in an owner-only file: ") + file);
}

}  // namespace

CustomModelKeyStore::CustomModelKeyStore(QString fallbackFile, QString service)
    : _fallbackFile(std::move(fallbackFile)), _service(std::move(service)) {}

QString CustomModelKeyStore::newReference() {
    return QStringLiteral("custom-model-key:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The same row and role give the same reference, so a new key replaces the old one: row "r1" with
// role "chat" gives "custom-model-key:r1/chat".
QString CustomModelKeyStore::deviceReference(const QString &rowId, const QString &role) {
    return QStringLiteral("custom-model-key:") + rowId + QLatin1Char('/') + role;
}

bool CustomModelKeyStore::secureStorageAvailable() { return g_availability == Availability::available; }

void CustomModelKeyStore::setSecureStorageEnabledForTesting(bool enabled) {
    g_availability = enabled ? Availability::unknown : Availability::unavailable;
    // Disabling also marks the fallback as logged, which keeps the log line out of test runs;
    // enabling lets it appear again.
    g_fallbackLogged = !enabled;
}

QCoro::Task<bool> CustomModelKeyStore::keychainWrite(const QString &reference, const QString &apiKey) {
    if (g_availability == Availability::unavailable) co_return false;
    auto *job = new QKeychain::WritePasswordJob(_service);
    job->setKey(reference);
    job->setTextData(apiKey);
    QString why;
    auto run = runKeychainJob(job, kKeychainLimitMs, &why);
    const std::optional<QKeychain::Error> error = co_await std::move(run);
    // An empty result counts as a failure just as an error code does.
    if (error && *error == QKeychain::NoError) {
        g_availability = Availability::available;
        co_return true;
    }
    noteUnavailable(why, _fallbackFile);
    co_return false;
}

// The outer optional tells whether the keychain answered, the inner one whether it holds the key.
// An outer none means no answer; an outer value holding none means there is no such entry.
QCoro::Task<std::optional<std::optional<QString>>> CustomModelKeyStore::keychainRead(const QString &reference) {
    if (g_availability == Availability::unavailable) co_return std::nullopt;
    auto *job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(reference);
    QString why;
    QString text;
    // The text is copied while finished is being emitted, because a QtKeychain job deletes itself
    // afterwards by default.
    QObject::connect(job, &QKeychain::Job::finished, job, [&text, job] { text = job->textData(); });
    auto run = runKeychainJob(job, kKeychainLimitMs, &why);
    const std::optional<QKeychain::Error> error = co_await std::move(run);
    if (error && *error == QKeychain::NoError) {
        g_availability = Availability::available;
        co_return std::optional<QString>(text);
    }
    // A missing entry is a proper answer, so it must not mark the keychain unavailable.
    if (error && *error == QKeychain::EntryNotFound) co_return std::optional<QString>();
    noteUnavailable(why, _fallbackFile);
    co_return std::nullopt;
}

QCoro::Task<bool> CustomModelKeyStore::keychainRemove(const QString &reference) {
    if (g_availability == Availability::unavailable) co_return false;
    auto *job = new QKeychain::DeletePasswordJob(_service);
    job->setKey(reference);
    QString why;
    auto run = runKeychainJob(job, kKeychainLimitMs, &why);
    const std::optional<QKeychain::Error> error = co_await std::move(run);
    // An entry that was already absent counts as removed. A failure here leaves the remembered
    // availability alone.
    co_return error && (*error == QKeychain::NoError || *error == QKeychain::EntryNotFound);
}

bool CustomModelKeyStore::fallbackWrite(const QString &reference, const std::optional<QString> &apiKey) {
    return writeOwnerOnlySecret(_fallbackFile, reference, apiKey);
}

std::optional<QString> CustomModelKeyStore::fallbackRead(const QString &reference) const {
    return readOwnerOnlySecret(_fallbackFile, reference);
}

// The strings are taken by value so that they live in this coroutine's frame while keychainWrite,
// which holds references to them, is suspended.
QCoro::Task<void> CustomModelKeyStore::write(QString reference, QString apiKey) {
    auto secure = keychainWrite(reference, apiKey);
    if (co_await std::move(secure)) {
        fallbackWrite(reference, std::nullopt);  // no stale copy in the file
        co_return;
    }
    // Throws only when neither store took the key.
    if (!fallbackWrite(reference, apiKey)) throw StateError(QStringLiteral("Cannot store the API key of the custom model"));
}

QCoro::Task<std::optional<QString>> CustomModelKeyStore::read(QString reference) {
    auto secure = keychainRead(reference);
    const std::optional<std::optional<QString>> found = co_await std::move(secure);
    // Both kinds of none go on to the file, so a key saved there while the keychain was failing is
    // still found once it answers again.
    if (found && *found) co_return *found;
    co_return fallbackRead(reference);
}

QCoro::Task<void> CustomModelKeyStore::remove(QString reference) {
    auto secure = keychainRemove(reference);
    co_await std::move(secure);
    // Runs whatever the keychain reported, since the key may be in the file.
    fallbackWrite(reference, std::nullopt);
}

}  // namespace tl
