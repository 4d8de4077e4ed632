#pragma once
// The view model of a plugin's detail page: its catalogue record in one marketplace (where it
// comes from, version, author, licence, description, dependencies, the component kinds its
// entry declares) with its installed and enabled state, and installing, updating, switching
// and uninstalling it.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "plugin_system/plugin_list_provider.h"

#include "app/settings/settings_context.h"

namespace tl {

/// The labels of the component fields an entry declares, in the fixed order.
QStringList pluginComponentLabels(const PluginMarketplaceEntry &entry);
/// The labels joined by " · ", or the text for an entry that declares none.
QString pluginComponentsLine(const PluginMarketplaceEntry &entry);
/// Whether a declared component kind is one that is not activated yet (output styles).
bool pluginComponentsNeedNote(const PluginMarketplaceEntry &entry);
/// The {label, value} rows of the meta section.
QVariantList pluginMetaRows(const PluginMarketplaceEntry &entry, const QString &marketplaceName);

class PluginDetailPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString marketplaceName READ marketplaceName WRITE setMarketplaceName NOTIFY changed)
    Q_PROPERTY(QString pluginId READ pluginId WRITE setPluginId NOTIFY changed)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(QVariantList metaRows READ metaRows NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    /// "依赖：…（安装时自动带上）", or "" without dependencies.
    Q_PROPERTY(QString dependenciesLine READ dependenciesLine NOTIFY changed)
    Q_PROPERTY(QString componentsLine READ componentsLine NOTIFY changed)
    Q_PROPERTY(bool componentsNote READ componentsNote NOTIFY changed)
public:
    explicit PluginDetailPageModel(QObject *parent = nullptr);
    explicit PluginDetailPageModel(SettingsContext *context, QObject *parent = nullptr);

    QString marketplaceName() const { return _marketplaceName; }
    void setMarketplaceName(const QString &name);
    QString pluginId() const { return _pluginId; }
    void setPluginId(const QString &id);

    bool found() const { return _record.has_value(); }
    QString title() const;
    bool installed() const { return _record && _record->installed; }
    bool enabled() const { return _record && _record->enabled; }
    bool installing() const { return _installing; }
    QVariantList metaRows() const;
    QString description() const;
    QString dependenciesLine() const;
    QString componentsLine() const;
    bool componentsNote() const;

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void install();
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void update();
    /// After the confirmation: removes every installation and the stored options.
    Q_INVOKABLE void uninstall();

Q_SIGNALS:
    void changed();
    void optionsPromptsReady(const QVariantList &requests);
    /// The plugin was uninstalled: the page closes.
    void closeRequested();
    void actionFinished();

private:
    void bind() override;
    void reloadAfterChange();

    QString _marketplaceName;
    QString _pluginId;
    std::optional<MarketplaceCatalogItem> _record;
    bool _installing = false;
};

}  // namespace tl
