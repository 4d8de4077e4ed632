/*
 * Loads the signed-in user's profile and writes changes to it through a short-lived account
 * repository. Reads go through reload(), which numbers them so that a late answer cannot replace a
 * newer one, and end in applyProfile(), where the stored values and their signals are updated.
 * Each save or upload raises a busy flag, awaits the repository, then clears the flag, emits
 * operationFinished and reloads. The coroutines hold the model through QPointer and test it after
 * waiting, because the page can close first.
 */
#include "app/settings/account_settings_page.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QUuid>

#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "app/state/auth/auth_controller.h"
#include "services/account_repository.h"

namespace tl {

namespace {
QString failureText(const std::exception &e) {
    // An account failure is shown by its own message; anything else as "保存失败：…".
    if (dynamic_cast<const AccountException *>(&e)) return QString::fromUtf8(e.what());
    return QStringLiteral("保存失败：") + QString::fromUtf8(e.what());
}
}  // namespace

// Presence decides, not content: a display name that is set but empty still wins over the user
// name.
QString accountIdentityName(const std::optional<ProfileSnapshot> &profile, const std::optional<QString> &email) {
    if (profile && profile->displayName) return *profile->displayName;
    if (profile && profile->username) return *profile->username;
    if (email) return *email;
    return QStringLiteral("未登录");
}

AccountSettingsPageModel::AccountSettingsPageModel(QObject *parent) : SettingsBoundModel(parent) {}

AccountSettingsPageModel::AccountSettingsPageModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) { setContext(context); }

void AccountSettingsPageModel::bind() {
    SettingsContext *context = this->context();
    connect(context, &SettingsContext::profileChanged, this, &AccountSettingsPageModel::reload);
    connect(context, &SettingsContext::scopeChanged, this, &AccountSettingsPageModel::reload);
    // The signals report later changes only, so the first profile has to be fetched here.
    reload();
}

AccountSettingsPageModel::~AccountSettingsPageModel() = default;

// Built anew for each operation from the current scope, so a change of client takes effect at the
// next call. Without a client the result is nullopt and the callers return without doing anything.
// Without an auth controller the repository receives an empty session-id function.
std::optional<AccountRepository> AccountSettingsPageModel::repository() const {
    BackendClient *client = scopeInputs().client;
    if (!client) return std::nullopt;
    AuthController *auth = context() ? context()->auth.data() : nullptr;
    return AccountRepository(client, auth ? auth->currentSessionIdSource() : std::function<std::optional<QString>()>{});
}

void AccountSettingsPageModel::reload() {
    SettingsContext *context = this->context();
    // Counted up before the signed-out check, so that signing out also invalidates a read still in
    // flight. If reads 4 and 5 overlap, the answer to 4 finds _reads at 5 and is dropped.
    const int serial = ++_reads;
    if (!context || !context->profileReader || !context->signedIn()) {
        // Being signed out is a "ready" state with no profile, not an error: the synced fields
        // become empty and the identity name falls back to the e-mail address or "未登录".
        applyProfile(std::nullopt);
        return;
    }
    auto run = [](QPointer<AccountSettingsPageModel> self, std::function<QCoro::Task<ProfileSnapshot>()> reader,
                  int serial) -> QCoro::Task<void> {
        std::optional<ProfileSnapshot> profile;
        QString error;
        try {
            // The reader is called inside the try block, so an exception thrown before the first
            // suspension is reported like a failed read. It is a by-value parameter and therefore
            // outlives the task it creates.
            auto read = reader();
            profile = co_await std::move(read);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self || serial != self->_reads) co_return;
        // A failed read leaves _profile and the synced values as they were; the error state alone
        // changes.
        if (!error.isEmpty()) {
            self->_state = QStringLiteral("error");
            self->_error = QStringLiteral("加载账号信息失败：\n") + error;
            Q_EMIT self->changed();
            co_return;
        }
        self->applyProfile(profile);
    };
    launchGuarded(this, run(QPointer<AccountSettingsPageModel>(this), context->profileReader, serial));
}

void AccountSettingsPageModel::applyProfile(const std::optional<ProfileSnapshot> &profile) {
    // Stored before any signal goes out, so that slots reading the properties see the new profile.
    _profile = profile;
    _state = QStringLiteral("ready");
    // A field takes the stored value only when that value changes, so an edit in progress
    // survives re-reads of an unchanged profile.
    const std::optional<QString> displayName = profile ? profile->displayName : std::nullopt;
    const std::optional<QString> username = profile ? profile->username : std::nullopt;
    // The comparison is on optionals: a missing name and an empty one count as different, although
    // both are shown as an empty string.
    if (displayName != _syncedDisplayName) {
        _syncedDisplayName = displayName;
        Q_EMIT syncedDisplayNameChanged();
    }
    if (username != _syncedUsername) {
        _syncedUsername = username;
        Q_EMIT syncedUsernameChanged();
    }
    Q_EMIT changed();
}

void AccountSettingsPageModel::saveDisplayName(const QString &text) {
    const QString trimmed = text.trimmed();
    // Blank input removes the display name: "  Ann " is saved as "Ann", while "   " is saved as
    // nullopt.
    const std::optional<QString> value = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    // An unchanged value sends no request, and a second save is ignored while the first is
    // running.
    if (value == _syncedDisplayName || _savingDisplayName) return;
    auto repo = repository();
    if (!repo) return;
    _savingDisplayName = true;
    _displayNameError.reset();
    Q_EMIT changed();
    auto run = [](QPointer<AccountSettingsPageModel> self, AccountRepository repo, std::optional<QString> value) -> QCoro::Task<void> {
        std::optional<QString> error;
        try {
            co_await repo.updateDisplayName(value);
        } catch (const std::exception &e) {
            error = failureText(e);
        }
        if (!self) co_return;
        if (!error) {
            AppToast::info(QStringLiteral("昵称已保存"));
            // Shown at once; the profile's own change follows.
            self->_syncedDisplayName = value;
            Q_EMIT self->syncedDisplayNameChanged();
        }
        // On success error is nullopt, which also clears the message of an earlier attempt.
        self->_displayNameError = error;
        // The flag drops before the signals, so a slot that reads savingDisplayName or starts
        // another save finds the model idle.
        self->_savingDisplayName = false;
        Q_EMIT self->changed();
        Q_EMIT self->operationFinished(QStringLiteral("displayName"), !error);
        // If the profile read back holds the value just saved, applyProfile() sees no difference
        // and leaves the text field alone.
        self->reload();
    };
    launchGuarded(this, run(QPointer<AccountSettingsPageModel>(this), *repo, value));
}

void AccountSettingsPageModel::saveUsername(const QString &text) {
    // User names are compared and stored in lower case: with "ann" stored, the input " Ann "
    // counts as unchanged.
    const QString value = text.trimmed().toLower();
    if (value == _syncedUsername.value_or(QString()) || _savingUsername) return;
    // Reached by an empty input only when a name is stored; with none stored, the check above has
    // already returned without a message. Unlike the display name, the user name cannot be
    // cleared.
    if (value.isEmpty()) {
        _usernameError = QStringLiteral("用户名不能为空");
        Q_EMIT changed();
        return;
    }
    auto repo = repository();
    if (!repo) return;
    _savingUsername = true;
    _usernameError.reset();
    Q_EMIT changed();
    auto run = [](QPointer<AccountSettingsPageModel> self, AccountRepository repo, QString value) -> QCoro::Task<void> {
        std::optional<QString> error;
        try {
            co_await repo.updateUsername(value);
        } catch (const std::exception &e) {
            error = failureText(e);
        }
        if (!self) co_return;
        if (!error) {
            AppToast::info(QStringLiteral("用户名已保存"));
            self->_syncedUsername = value;
            Q_EMIT self->syncedUsernameChanged();
        }
        self->_usernameError = error;
        self->_savingUsername = false;
        Q_EMIT self->changed();
        Q_EMIT self->operationFinished(QStringLiteral("username"), !error);
        self->reload();
    };
    launchGuarded(this, run(QPointer<AccountSettingsPageModel>(this), *repo, value));
}

QString AccountSettingsPageModel::preparedAvatarFile(const QString &sourcePath, const QString &targetDir) {
    QImageReader reader(sourcePath);
    // Applies the orientation recorded in the file while reading, so the width and height tested
    // below are those of the upright picture.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return {};
    // The test prevents small pictures from being enlarged: 4000 × 3000 becomes 1024 × 768, while
    // 800 × 600 keeps its size.
    if (image.width() > kAvatarSide || image.height() > kAvatarSide)
        image = image.scaled(kAvatarSide, kAvatarSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The random part keeps two prepared pictures from overwriting each other. uploadAvatar()
    // recognises the "avatar-" prefix when it deletes temporary files, so the two must change
    // together.
    const QString target = QDir(targetDir).filePath(QStringLiteral("avatar-") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                                     QStringLiteral(".jpg"));
    // JPEG has no alpha channel, hence the conversion to an opaque format. An unwritable target
    // directory also ends in an empty result.
    if (!image.convertToFormat(QImage::Format_RGB32).save(target, "JPEG", kAvatarQuality)) return {};
    return target;
}

void AccountSettingsPageModel::pickAvatar() {
    // Tested before the file dialog opens; uploadAvatar() tests again, because events are still
    // handled while the dialog is up.
    if (_uploadingAvatar) return;
    const QString chosen = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择头像"), QDir::homePath(),
                                                        QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.gif *.bmp)"));
    if (chosen.isEmpty()) return;
    const QString prepared = preparedAvatarFile(chosen, QDir::tempPath());
    if (prepared.isEmpty()) {
        AppToast::error(QStringLiteral("头像上传失败：无法读取图片"));
        return;
    }
    uploadAvatar(prepared);
}

void AccountSettingsPageModel::uploadAvatar(const QString &filePath) {
    if (_uploadingAvatar) return;
    auto repo = repository();
    if (!repo) return;
    _uploadingAvatar = true;
    Q_EMIT changed();
    // Taken before the upload starts, since a reload during the wait may replace _profile.
    const QString oldUrl = avatarUrl();
    auto run = [](QPointer<AccountSettingsPageModel> self, AccountRepository repo, QString filePath, QString oldUrl) -> QCoro::Task<void> {
        QString error;
        try {
            // The order matters: the picture is stored first, then the profile points to it, and
            // the old object goes last. If either awaited step throws, the old picture is not
            // deleted and the profile's previous address still has its object.
            const QString url = co_await repo.uploadAvatarFromFile(filePath);
            co_await repo.updateAvatarUrl(url);
            // The replaced picture's object goes; its removal never fails the change.
            if (!oldUrl.isEmpty() && oldUrl != url) {
                auto remove = [](AccountRepository repo, QString url) -> QCoro::Task<void> { co_await repo.deleteAvatarByUrl(url); };
                // Started without being awaited, so the success toast does not wait for the
                // removal. The arguments are copies and do not depend on the page.
                launchGuarded(nullptr, remove(repo, oldUrl));
            }
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // Deletes just the copies that pickAvatar() prepared; a file passed in from elsewhere is
        // kept. It comes before the self check so that the copy is removed even when the page has
        // closed.
        if (filePath.startsWith(QDir::tempPath() + QStringLiteral("/avatar-"))) QFile::remove(filePath);
        if (!self) co_return;
        if (error.isEmpty()) AppToast::info(QStringLiteral("头像已更新"));
        else AppToast::error(QStringLiteral("头像上传失败：") + error);
        self->_uploadingAvatar = false;
        Q_EMIT self->changed();
        Q_EMIT self->operationFinished(QStringLiteral("avatar"), error.isEmpty());
        self->reload();
    };
    launchGuarded(this, run(QPointer<AccountSettingsPageModel>(this), *repo, filePath, oldUrl));
}

void AccountSettingsPageModel::signOut() {
    if (AuthController *auth = context() ? context()->auth.data() : nullptr) launchGuarded(this, auth->signOut());
}

// Failure shows a toast; success is reported through operationFinished alone, and what follows is
// up to its receiver.
void AccountSettingsPageModel::deleteAccount() {
    auto repo = repository();
    if (!repo) return;
    auto run = [](QPointer<AccountSettingsPageModel> self, AccountRepository repo) -> QCoro::Task<void> {
        QString error;
        try {
            co_await repo.deleteAccount();
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        if (!error.isEmpty()) AppToast::error(QStringLiteral("注销失败：") + error);
        Q_EMIT self->operationFinished(QStringLiteral("deleteAccount"), error.isEmpty());
    };
    launchGuarded(this, run(QPointer<AccountSettingsPageModel>(this), *repo));
}

}  // namespace tl
