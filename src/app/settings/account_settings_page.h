#pragma once
// The view model of the account settings page: the signed-in user's profile (display name,
// user name, avatar) edited through the account repository, sign-out and account deletion.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "services/profile_stream.h"

#include "app/settings/settings_context.h"

namespace tl {

class AccountRepository;

/// The identity card's name: the display name, else the user name, else the e-mail address,
/// else "未登录" (each taken when present, even if blank).
QString accountIdentityName(const std::optional<ProfileSnapshot> &profile, const std::optional<QString> &email);

class AccountSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString identityName READ identityName NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY changed)
    /// The stored values the fields take whenever they change.
    Q_PROPERTY(QString syncedDisplayName READ syncedDisplayName NOTIFY syncedDisplayNameChanged)
    Q_PROPERTY(QString syncedUsername READ syncedUsername NOTIFY syncedUsernameChanged)
    Q_PROPERTY(bool savingDisplayName READ savingDisplayName NOTIFY changed)
    Q_PROPERTY(bool savingUsername READ savingUsername NOTIFY changed)
    Q_PROPERTY(bool uploadingAvatar READ uploadingAvatar NOTIFY changed)
    Q_PROPERTY(QString displayNameError READ displayNameError NOTIFY changed)
    Q_PROPERTY(QString usernameError READ usernameError NOTIFY changed)
public:
    static constexpr int kAvatarSide = 1024;
    static constexpr int kAvatarQuality = 85;

    explicit AccountSettingsPageModel(QObject *parent = nullptr);
    explicit AccountSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    ~AccountSettingsPageModel() override;

    QString state() const { return _state; }
    QString errorText() const { return _error; }
    QString identityName() const { return accountIdentityName(_profile, accountEmail()); }
    QString email() const { return accountEmail().value_or(QString()); }
    QString avatarUrl() const { return _profile ? _profile->avatarUrl.value_or(QString()) : QString(); }
    QString syncedDisplayName() const { return _syncedDisplayName.value_or(QString()); }
    QString syncedUsername() const { return _syncedUsername.value_or(QString()); }
    bool savingDisplayName() const { return _savingDisplayName; }
    bool savingUsername() const { return _savingUsername; }
    bool uploadingAvatar() const { return _uploadingAvatar; }
    QString displayNameError() const { return _displayNameError.value_or(QString()); }
    QString usernameError() const { return _usernameError.value_or(QString()); }

    /// Reads the profile again (the error view's retry).
    Q_INVOKABLE void reload();
    Q_INVOKABLE void saveDisplayName(const QString &text);
    Q_INVOKABLE void saveUsername(const QString &text);
    /// Asks for a picture (scaled to at most 1024 × 1024, JPEG quality 85) and uploads it.
    Q_INVOKABLE void pickAvatar();
    /// Uploads a picture file as the new avatar; the old one's object is removed after.
    Q_INVOKABLE void uploadAvatar(const QString &filePath);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void deleteAccount();

    /// The file written for a chosen picture: scaled down to fit 1024 × 1024, JPEG quality 85;
    /// empty when the file is not a readable image.
    static QString preparedAvatarFile(const QString &sourcePath, const QString &targetDir);

Q_SIGNALS:
    void changed();
    void syncedDisplayNameChanged();
    void syncedUsernameChanged();
    /// A save, upload or deletion ended (for tests and the walk).
    void operationFinished(const QString &operation, bool ok);

private:
    void bind() override;
    std::optional<AccountRepository> repository() const;
    void applyProfile(const std::optional<ProfileSnapshot> &profile);

    QString _state = QStringLiteral("loading");
    QString _error;
    std::optional<ProfileSnapshot> _profile;
    std::optional<QString> _syncedDisplayName;
    std::optional<QString> _syncedUsername;
    bool _savingDisplayName = false;
    bool _savingUsername = false;
    bool _uploadingAvatar = false;
    std::optional<QString> _displayNameError;
    std::optional<QString> _usernameError;
    int _reads = 0;
};

}  // namespace tl
