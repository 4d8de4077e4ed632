#pragma once
// What the shell needs from the account and settings subsystems, as small interfaces the
// composition fills: whether a backend session is held, and the user settings document's
// load state with the few fields the shell reads.
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

class BackendClient;
class UserSettingsScope;

class AuthSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    /// The authentication service currently holds a session.
    virtual bool signedIn() const = 0;
    virtual std::optional<QString> userId() const = 0;

Q_SIGNALS:
    /// Every authentication event (sign-in, sign-out, refresh, user update).
    void authStateChanged();
};

/// The backend client's session as the shell sees it.
class BackendAuthSource : public AuthSource {
    Q_OBJECT
public:
    explicit BackendAuthSource(BackendClient *client, QObject *parent = nullptr);
    bool signedIn() const override;
    std::optional<QString> userId() const override;

private:
    BackendClient *_client;
};

class UserSettingsSource : public QObject {
    Q_OBJECT
public:
    enum class LoadState { loading, error, loaded };
    using QObject::QObject;
    virtual LoadState loadState() const = 0;
    virtual void loadFromServer() = 0;
    virtual QStringList enabledFeatureIds() const = 0;
    virtual QStringList enabledPersonaIds() const = 0;
    virtual std::optional<QString> activePersonaId() const = 0;
    virtual bool breadcrumbsEnabled() const = 0;
    virtual void setBreadcrumbsEnabled(bool enabled) = 0;

Q_SIGNALS:
    // One signal per value, so that a reader wakes only for the value it shows.
    void loadStateChanged();
    void enabledFeatureIdsChanged();
    void enabledPersonaIdsChanged();
    void breadcrumbsEnabledChanged();
};

/// Until the settings controller is wired in: a document with the defaults, loaded at once.
class DefaultUserSettingsSource : public UserSettingsSource {
    Q_OBJECT
public:
    using UserSettingsSource::UserSettingsSource;
    LoadState loadState() const override { return _state; }
    void loadFromServer() override;
    QStringList enabledFeatureIds() const override { return _features; }
    QStringList enabledPersonaIds() const override { return _personas; }
    std::optional<QString> activePersonaId() const override { return _active; }
    bool breadcrumbsEnabled() const override { return _breadcrumbs; }
    void setBreadcrumbsEnabled(bool enabled) override;

    void setLoadState(LoadState state);
    void setEnabledFeatureIds(QStringList ids);
    void setEnabledPersonaIds(QStringList ids);
    int loadRequests() const { return _loadRequests; }

private:
    LoadState _state = LoadState::loaded;
    QStringList _features;
    QStringList _personas = {QStringLiteral("general"), QStringLiteral("office")};
    std::optional<QString> _active;
    bool _breadcrumbs = true;
    int _loadRequests = 0;
};

/// The signed-in user's settings document, as the user settings scope holds it.
class ScopeUserSettingsSource : public UserSettingsSource {
    Q_OBJECT
public:
    explicit ScopeUserSettingsSource(UserSettingsScope *scope, QObject *parent = nullptr);
    LoadState loadState() const override;
    void loadFromServer() override;
    QStringList enabledFeatureIds() const override;
    QStringList enabledPersonaIds() const override;
    std::optional<QString> activePersonaId() const override;
    bool breadcrumbsEnabled() const override;
    void setBreadcrumbsEnabled(bool enabled) override;

private:
    UserSettingsScope *_scope;
    LoadState _loadState = LoadState::loading;
};

}  // namespace tl
