/*
 * Writes the signed-in user's row in the profiles table, keeps avatar pictures in a storage
 * bucket, and ends the session or the account. The profile setters check or shape their value and
 * go through updateProfile, which finds the row by the current user's id. Changing a picture takes
 * separate calls: uploadAvatarFromFile returns a URL, updateAvatarUrl stores it, and
 * deleteAvatarByUrl removes the object behind an old one. Account deletion ends in signOut, which
 * runs the session-end hooks before it signs the client out.
 */
#include "services/account_repository.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include "services/supabase/backend_client.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"

namespace tl {
namespace {
const QString kAvatarsBucket = QStringLiteral("avatars");
}  // namespace

QString normalizeUsername(const QString &text) { return text.trimmed().toLower(); }

// Expects the output of normalizeUsername: " Ann_1 " becomes "ann_1" and passes, while "Ann_1"
// passed directly fails on its capital letter.
bool isValidUsername(const QString &normalized) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{3,30}$"));
    return pattern.match(normalized).hasMatch();
}

QString normalizedAvatarExtension(const QString &filePath) {
    // The suffix is what follows the last dot: "me.old.PNG" gives ".png", while "photo" and
    // "photo." have none and count as ".jpg".
    const QString suffix = QFileInfo(filePath).suffix();
    if (suffix.isEmpty()) return QStringLiteral(".jpg");
    const QString lower = suffix.toLower();
    return lower.startsWith(u'.') ? lower : QStringLiteral(".") + lower;
}

// Compares exactly, so it needs the lower-case, dotted form that normalizedAvatarExtension
// returns. An extension not listed does not stop an upload; it goes out as plain binary data.
QString avatarContentType(const QString &extension) {
    if (extension == QLatin1String(".jpg") || extension == QLatin1String(".jpeg")) return QStringLiteral("image/jpeg");
    if (extension == QLatin1String(".png")) return QStringLiteral("image/png");
    if (extension == QLatin1String(".webp")) return QStringLiteral("image/webp");
    if (extension == QLatin1String(".gif")) return QStringLiteral("image/gif");
    if (extension == QLatin1String(".heic") || extension == QLatin1String(".heif")) return QStringLiteral("image/heic");
    return QStringLiteral("application/octet-stream");
}

// Throws a StateError, not an AccountException. In the coroutines that call it, the error reaches
// the caller when the task is awaited.
QString AccountRepository::requireUserId() const {
    const auto id = _client->currentUserId();
    if (!id) throw StateError(QStringLiteral("Not signed in."));
    return *id;
}

QCoro::Task<void> AccountRepository::updateProfile(Json values) {
    const QString userId = requireUserId();
    auto query = _client->from(QStringLiteral("profiles")).update(values).eq(QStringLiteral("id"), Json(userId.toStdString()));
    auto run = query.execute();
    co_await run;
}

QCoro::Task<void> AccountRepository::updateUsername(QString text) {
    const QString name = normalizeUsername(text);
    if (!isValidUsername(name)) throw UsernameInvalidException();
    try {
        auto update = updateProfile(Json{{"username", name}});
        co_await update;
    } catch (const BackendException &e) {
        // Whether a name is free is left to the database instead of being queried first, so two
        // users who pick the same name at once are settled by its constraint. The codes are
        // PostgreSQL's: 23505 is a unique violation, 23514 a check violation.
        const QString code = e.error().code;
        if (code == QLatin1String("23505")) throw UsernameTakenException();
        if (code == QLatin1String("23514")) throw UsernameInvalidException();
        // 22023 is PostgreSQL's general code for an invalid parameter value, so the message has to
        // name the rule as well; any other error with this code is rethrown unchanged.
        if (code == QLatin1String("22023") && e.error().message.toLower().contains(QLatin1String("username_change_too_soon")))
            throw UsernameChangeTooSoonException();
        throw;
    }
}

QCoro::Task<void> AccountRepository::updateDisplayName(std::optional<QString> text) {
    // Trimming comes before the count, so surrounding spaces do not use up the limit. Fifteen
    // emoji of two units each make 30 and pass; sixteen make 32 and are refused.
    const QString trimmed = text.value_or(QString()).trimmed();
    // Lengths count UTF-16 code units, as QString does.
    if (trimmed.size() > 30) throw DisplayNameInvalidException();
    // A default-constructed Json is null, so a blank name is stored as null and not as an empty
    // string.
    Json values{{"display_name", trimmed.isEmpty() ? Json() : Json(trimmed.toStdString())}};
    auto update = updateProfile(std::move(values));
    co_await update;
}

QCoro::Task<void> AccountRepository::updateAvatarUrl(QString url) {
    auto update = updateProfile(Json{{"avatar_url", url.toStdString()}});
    co_await update;
}

QCoro::Task<QString> AccountRepository::uploadAvatarFromFile(QString filePath) {
    const QString userId = requireUserId();
    const QString extension = normalizedAvatarExtension(filePath);
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + filePath);
    const QByteArray bytes = file.readAll();
    // A fresh UUID per upload gives each picture its own URL, so a cached copy of an earlier
    // picture cannot appear in its place.
    const QString path = userId + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + extension;
    const QString contentType = avatarContentType(extension);
    const QString cacheControl = QStringLiteral("3600");
    auto upload = _client->uploadObject(kAvatarsBucket, path, bytes, contentType, cacheControl, false);
    co_await upload;
    co_return _client->publicUrl(kAvatarsBucket, path);
}

QCoro::Task<void> AccountRepository::deleteAvatarByUrl(QString url) {
    static const QString marker = QStringLiteral("/object/public/avatars/");
    // A URL without the marker, such as a picture hosted elsewhere, has no object in this bucket
    // and is left alone. For a URL ending in "/object/public/avatars/u1/a%20b.png" the path
    // becomes "u1/a b.png".
    const int at = url.indexOf(marker);
    if (at < 0) co_return;
    // Public URLs carry the path percent-encoded segment by segment.
    const QString path = QUrl::fromPercentEncoding(url.mid(at + marker.size()).toUtf8());
    if (path.isEmpty()) co_return;
    try {
        auto remove = _client->removeObjects(kAvatarsBucket, QStringList{path});
        co_await remove;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[account] avatar removal failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> AccountRepository::deleteAccount() {
    const QString name = QStringLiteral("delete-account");
    auto invoke = _client->invokeFunction(name);
    const FunctionResponse response = co_await invoke;
    // A status outside 2xx, such as 500, carries the server's own text: "error" if present, else
    // "message", else the fixed sentence. A 2xx status other than 200, such as 204, gets past this
    // test and fails below with the general deletion message.
    if (response.status < 200 || response.status >= 300) {
        BackendError error;
        error.status = response.status;
        error.body = response.data;
        error.message = jsonString(response.data, "error", jsonString(response.data, "message",
                                                                       QStringLiteral("Edge function returned a non-2xx status code")));
        throw BackendException(error);
    }
    if (response.status != 200) throw DeleteAccountException();
    // Reached after a 200 alone, so a failed deletion leaves the user signed in.
    auto out = signOut();
    co_await out;
}

QCoro::Task<void> AccountRepository::signOut() {
    // No callback, no session and an empty id all mean that there are no hooks to run. The hooks
    // are awaited before the client signs out, so they run while the session still exists.
    const QString sessionId = _currentSessionId ? _currentSessionId().value_or(QString()) : QString();
    if (!sessionId.isEmpty()) {
        try {
            auto hooks = runSessionEndHooks(sessionId, QStringLiteral("logout"));
            co_await hooks;
        } catch (...) {
            // Hooks never stop a sign-out.
        }
    }
    auto out = _client->signOut();
    co_await out;
}

// The repository is returned by value but keeps a plain pointer to the client, which must outlive
// it.
AccountRepository accountRepositoryProvider() { return AccountRepository(&supabaseClientProvider()); }

}  // namespace tl
