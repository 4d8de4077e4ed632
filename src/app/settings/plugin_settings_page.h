#pragma once
// The view model of the plugins page: one tile per installed plugin installation with its
// enabled state (looked up by plugin id in the active project's effective settings), switching
// a plugin on or off in the layer that already names it, its options dialogs, updating from
// its marketplace, uninstalling one installation, and the start-up auto-update switch.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "plugin_system/plugin_list_provider.h"

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"

namespace tl {

/// "1023 B", "1.0 KB", "1.0 MB".
QString formatPluginDataBytes(qint64 bytes);
/// The scope's label on a tile: "托管", "全局", "项目", "本地".
QString pluginScopeLabel(PluginScope scope);
/// The entries of a tile's "more" menu, each {label, value, destructive}.
QVariantList pluginTileMenu(const InstalledPluginListItem &entry);
/// The text of the uninstall question.
QString pluginUninstallQuestion(const std::optional<qint64> &dataBytes, const QStringList &dependents);

class PluginSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "loaded".
    Q_PROPERTY(QString listState READ listState NOTIFY changed)
    Q_PROPERTY(QString listError READ listError NOTIFY changed)
    /// Each: pluginId, name, title, description, scope, scopeLabel, projectPath, enabled, menu.
    Q_PROPERTY(tl::RowListModelBase *entries READ entriesRows CONSTANT)
    Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY changed)
public:
    explicit PluginSettingsPageModel(QObject *parent = nullptr);
    explicit PluginSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `entries()`, kept in step with it for the view.
    MapListModel *entriesRows() const { return _entriesRows; }

    QString listState() const { return _state; }
    QString listError() const { return _error; }
    QVariantList entries() const;
    bool autoUpdate() const;
    const QList<InstalledPluginListItem> &items() const { return _items; }
    bool isEnabled(const QString &pluginId) const;

    /// Reads the installed list and the enabled map again.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void toggle(int index, bool value);
    Q_INVOKABLE void update(int index);
    /// Measures the data folder and finds the dependents, then asks through
    /// `uninstallQuestion`; `confirmUninstall` carries the answer out.
    Q_INVOKABLE void askUninstall(int index);
    Q_INVOKABLE void confirmUninstall();
    Q_INVOKABLE void setAutoUpdate(bool value);
    /// The options dialog of the tile ("" for the plugin's own options, else a server name):
    /// a request for PluginOptionsDialogModel, or an empty map when there is nothing to edit.
    Q_INVOKABLE QVariantMap optionsRequest(int index, const QString &serverName) const;
    /// The dialog stored the options of `pluginName`.
    Q_INVOKABLE void optionsSaved(const QString &pluginName);

Q_SIGNALS:
    void changed();
    void uninstallQuestion(const QString &title, const QString &text);
    /// A toggle, update or uninstall ended (tests wait for it).
    void actionFinished();

private:
    void bind() override;
    void showRows();
    MapListModel *_entriesRows;
    void reloadAll();
    void computeEnabled();
    std::optional<InstalledPluginListItem> itemAt(int index) const;

    QString _state = QStringLiteral("loading");
    QString _error;
    QList<InstalledPluginListItem> _items;
    EnabledPluginsMap _enabled;
    bool _enabledKnown = false;
    std::optional<InstalledPluginListItem> _pendingUninstall;
    int _enabledSerial = 0;
};

}  // namespace tl
