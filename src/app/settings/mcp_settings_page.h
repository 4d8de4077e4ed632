#pragma once
// The view model of the MCP settings page: watches the signed-in user's MCP configuration and
// connection snapshot, lists the merged servers with their live status, the project servers
// that wait for approval and the problems of plugin servers, and hands every change to the MCP
// client (the configuration loader for the files, the connection manager for connections).
// Failures show through the watched state, never as toasts.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "app/settings/mcp_server_list_model.h"

#include "app/settings/settings_context.h"

namespace tl {

class McpProviders;

class McpSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// The desktop application always has the MCP client; the page keeps the message for a
    /// platform without it.
    Q_PROPERTY(bool available READ available CONSTANT)
    /// "loading", "error" or "loaded".
    Q_PROPERTY(QString configState READ configState NOTIFY changed)
    Q_PROPERTY(QString configError READ configError NOTIFY changed)
    Q_PROPERTY(QString userConfigPath READ userConfigPath NOTIFY changed)
    /// Names of the project servers that wait for approval, sorted.
    Q_PROPERTY(QStringList pendingApprovals READ pendingApprovals NOTIFY changed)
    Q_PROPERTY(QStringList pluginErrors READ pluginErrors NOTIFY changed)
    Q_PROPERTY(tl::McpServerListModel *servers READ servers CONSTANT)
public:
    explicit McpSettingsPageModel(QObject *parent = nullptr);
    explicit McpSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    ~McpSettingsPageModel() override;

    static bool available() { return true; }
    QString configState() const;
    QString configError() const;
    QString userConfigPath() const;
    QStringList pendingApprovals() const;
    QStringList pluginErrors() const;
    McpServerListModel *servers() const { return _servers; }
    /// The MCP client of the signed-in user (none while signed out or not started).
    McpProviders *providers() const;

    /// Approves a waiting project server for this project.
    Q_INVOKABLE void approve(const QString &name);
    /// Turns a waiting project server into a disabled server of the local scope.
    Q_INVOKABLE void deny(const QString &name);
    /// Leaves the settings, opens the coding panel and asks its editor for the user's file.
    Q_INVOKABLE void openConfigFile();

    /// The overflow menu of a card as it is at this moment: [{label, value}].
    Q_INVOKABLE QVariantList menuItems(const QString &name) const;
    Q_INVOKABLE QString deleteTitle(const QString &name) const;
    Q_INVOKABLE QString deleteContent(const QString &name) const;
    /// Runs a menu item's operation ("reconnect", "toggle", "authorize", "clear_auth"); a
    /// "delete" is `removeServer` after the question.
    Q_INVOKABLE void runAction(const QString &name, const QString &value);
    Q_INVOKABLE void removeServer(const QString &name);

Q_SIGNALS:
    void changed();
    /// The connection snapshot changed (the details panels reload their catalogue).
    void snapshotChanged();
    /// An operation ended (tests wait for it).
    void actionFinished(const QString &action, const QString &name);

private:
    void bind() override;
    void attach();
    void refresh();
    void rebuildRows();
    void ensureOfficialRegistry();
    void finishAction(const QString &action, const QString &name);
    /// Runs a configuration write; a failure is logged (the page shows the unchanged state).
    void writeConfig(const QString &action, const QString &name, const std::function<void()> &write);

    /// The attached MCP client (a QObject pointer, so that this header stays light).
    QPointer<QObject> _providerObject;
    McpServerListModel *_servers;
    QMetaObject::Connection _configConnection;
    QMetaObject::Connection _snapshotConnection;
};

}  // namespace tl
