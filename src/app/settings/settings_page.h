#pragma once
// The view model of the settings main page: its navigation entries (title, icon, route and
// whether the route replaces the location) and the account card's lines.
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "app/settings/settings_context.h"

namespace tl {

/// The account card's name line: display name, "@" + user name, e-mail, else "账号".
QString accountCardName(const std::optional<ProfileSnapshot> &profile, const std::optional<QString> &email);
/// The second line: the e-mail, else the invitation to set up the profile.
QString accountCardSubtitle(const std::optional<QString> &email);

class SettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
    Q_PROPERTY(QString accountSubtitle READ accountSubtitle NOTIFY changed)
    /// Empty: the placeholder avatar.
    Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY changed)
    /// Five groups; each a list of {key, title, icon, route, replace}.
    Q_PROPERTY(QVariantList groups READ groups CONSTANT)
public:
    explicit SettingsPageModel(QObject *parent = nullptr);
    explicit SettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    QString accountName() const { return accountCardName(_profile, accountEmail()); }
    QString accountSubtitle() const { return accountCardSubtitle(accountEmail()); }
    QString avatarUrl() const { return _profile && _profile->avatarUrl ? *_profile->avatarUrl : QString(); }
    static QVariantList groups();

    /// Runs an entry's navigation.
    Q_INVOKABLE void open(const QString &route, bool replace);
    Q_INVOKABLE void openAccount();

Q_SIGNALS:
    void changed();

private:
    void bind() override;
    void readProfile(bool clear);
    std::optional<ProfileSnapshot> _profile;
    int _serial = 0;
};

}  // namespace tl
