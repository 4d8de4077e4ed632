#pragma once
// The signed-in user's public profile (user name, display name, avatar), account deletion and
// sign-out, over the backend client.
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

class BackendClient;

/// An account failure with the one message the account page shows.
class AccountException : public TlError {
public:
    using TlError::TlError;
};
class UsernameInvalidException : public AccountException {
public:
    UsernameInvalidException() : AccountException(QStringLiteral("用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。")) {}
};
class UsernameTakenException : public AccountException {
public:
    UsernameTakenException() : AccountException(QStringLiteral("用户名已被占用，请换一个。")) {}
};
class UsernameChangeTooSoonException : public AccountException {
public:
    UsernameChangeTooSoonException() : AccountException(QStringLiteral("用户名一年只能修改一次。")) {}
};
class DisplayNameInvalidException : public AccountException {
public:
    DisplayNameInvalidException() : AccountException(QStringLiteral("昵称长度必须在 1-30 字符之间。")) {}
};
class DeleteAccountException : public AccountException {
public:
    DeleteAccountException() : AccountException(QStringLiteral("注销失败，请稍后重试。")) {}
};

/// Trimmed and lower-cased; whether it is a valid user name ("^[a-z0-9_]{3,30}$").
QString normalizeUsername(const QString &text);
bool isValidUsername(const QString &normalized);
/// ".jpg" for none, else lower-cased with a leading dot; and the content type of such an extension.
QString normalizedAvatarExtension(const QString &filePath);
QString avatarContentType(const QString &extension);

class AccountRepository {
public:
    /// `currentSessionId` names the conversation whose SessionEnd hooks a sign-out runs (none: no hooks).
    explicit AccountRepository(BackendClient *client, std::function<std::optional<QString>()> currentSessionId = {})
        : _client(client), _currentSessionId(std::move(currentSessionId)) {}

    QCoro::Task<void> updateUsername(QString text);
    /// Blank or none clears the display name.
    QCoro::Task<void> updateDisplayName(std::optional<QString> text);
    QCoro::Task<void> updateAvatarUrl(QString url);
    /// Uploads the picture to "avatars" under the user's folder; returns its public URL.
    QCoro::Task<QString> uploadAvatarFromFile(QString filePath);
    /// Removes the avatar object a public URL points to; never fails.
    QCoro::Task<void> deleteAvatarByUrl(QString url);
    QCoro::Task<void> deleteAccount();
    /// Runs the SessionEnd hooks of the current chat session ("logout"), then signs out locally.
    QCoro::Task<void> signOut();

private:
    QString requireUserId() const;
    QCoro::Task<void> updateProfile(Json values);

    BackendClient *_client;
    std::function<std::optional<QString>()> _currentSessionId;
};

AccountRepository accountRepositoryProvider();

}  // namespace tl
