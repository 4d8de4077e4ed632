#pragma once
// The details panel of an expanded MCP server card: the tools, resources and prompts the
// connected server offers, read again whenever the connection snapshot changes. Only a panel
// that is shown and whose server is connected reads anything.
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/settings/mcp_settings_page.h"

namespace tl {

class McpServerDetailsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tl::McpSettingsPageModel *page READ page WRITE setPage NOTIFY inputsChanged)
    Q_PROPERTY(QString serverName READ serverName WRITE setServerName NOTIFY inputsChanged)
    /// Whether the card's server is connected (the panel then reads the catalogue).
    Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY inputsChanged)
    /// "idle" (not connected), "loading", "error" or "loaded".
    Q_PROPERTY(QString catalogState READ catalogState NOTIFY changed)
    Q_PROPERTY(QString catalogError READ catalogError NOTIFY changed)
    /// Each {count, shown (the first 12), more}: tool names, resource URIs, prompt names.
    Q_PROPERTY(QVariantMap tools READ tools NOTIFY changed)
    Q_PROPERTY(QVariantMap resources READ resources NOTIFY changed)
    Q_PROPERTY(QVariantMap prompts READ prompts NOTIFY changed)
public:
    explicit McpServerDetailsModel(QObject *parent = nullptr);

    McpSettingsPageModel *page() const { return _page.data(); }
    void setPage(McpSettingsPageModel *page);
    QString serverName() const { return _serverName; }
    void setServerName(const QString &name);
    bool connected() const { return _connected; }
    void setConnected(bool connected);

    QString catalogState() const { return _state; }
    QString catalogError() const { return _error; }
    QVariantMap tools() const { return _tools; }
    QVariantMap resources() const { return _resources; }
    QVariantMap prompts() const { return _prompts; }

Q_SIGNALS:
    void inputsChanged();
    void changed();
    /// A catalogue read ended (tests wait for it).
    void loadFinished();

private:
    void reload();

    QPointer<McpSettingsPageModel> _page;
    QMetaObject::Connection _snapshotConnection;
    QString _serverName;
    bool _connected = false;
    QString _state = QStringLiteral("idle");
    QString _error;
    QVariantMap _tools;
    QVariantMap _resources;
    QVariantMap _prompts;
    int _serial = 0;
};

}  // namespace tl
