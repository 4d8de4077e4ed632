#pragma once
// The view model of the plugin marketplace page: the added marketplaces as tabs with the
// selection, the presets not added yet, adding (typed input or a preset), refreshing and
// removing a marketplace and its start-up auto-update flag, the selected marketplace's
// catalogue filtered by the search text, and installing a plugin with its dependencies.
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "plugin_system/plugin_list_provider.h"

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"

namespace tl {

/// The records whose lower-cased name or description contains `query` (already trimmed and
/// lower-cased); all of them for an empty query.
QList<MarketplaceCatalogItem> filterMarketplaceCatalog(const QList<MarketplaceCatalogItem> &catalog, const QString &query);

class PluginMarketplacePageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// Each: name, selected.
    Q_PROPERTY(tl::RowListModelBase *marketplaces READ marketplacesRows CONSTANT)
    /// The presets not added yet, each: label, input, adding.
    Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)
    /// The effective selection ("" when no marketplace is known).
    Q_PROPERTY(QString selection READ selection NOTIFY changed)
    /// The selected marketplace's auto-update flag, or undefined when not known.
    Q_PROPERTY(QVariant selectedAutoUpdate READ selectedAutoUpdate NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    /// The filtered catalogue, each: pluginId, name, description, installed, enabled, installing.
    Q_PROPERTY(tl::RowListModelBase *plugins READ pluginsRows CONSTANT)
public:
    explicit PluginMarketplacePageModel(QObject *parent = nullptr);
    explicit PluginMarketplacePageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `marketplaces()`, kept in step with it for the view.
    MapListModel *marketplacesRows() const { return _marketplacesRows; }
    /// The rows of `plugins()`, kept in step with it for the view.
    MapListModel *pluginsRows() const { return _pluginsRows; }

    QVariantList marketplaces() const;
    QVariantList presets() const;
    QString selection() const;
    QVariant selectedAutoUpdate() const;
    QString query() const { return _query; }
    void setQuery(const QString &text);
    QVariantList plugins() const;
    const QList<MarketplaceCatalogItem> &catalog() const { return _catalog; }
    bool isInstalling(const QString &pluginId) const { return _installing.contains(pluginId); }
    bool isAdding(const QString &input) const { return _adding.contains(input); }

    Q_INVOKABLE void select(const QString &name);
    /// Reads the marketplaces and the selected catalogue again.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void addMarketplace(const QString &input);
    Q_INVOKABLE void removeMarketplace(const QString &name);
    Q_INVOKABLE void refreshMarketplace(const QString &name);
    Q_INVOKABLE void setAutoUpdate(const QString &name, bool value);
    Q_INVOKABLE void install(const QString &pluginId);

Q_SIGNALS:
    void changed();
    /// Options dialogs the installed plugin still needs, in order (PluginOptionsDialogModel
    /// requests).
    void optionsPromptsReady(const QVariantList &requests);
    /// An add, remove, refresh, auto-update switch or install ended (tests wait for it).
    void actionFinished();

private:
    void bind() override;
    void showRows();
    MapListModel *_marketplacesRows;
    MapListModel *_pluginsRows;
    void reloadCatalog();
    void reloadAfterChange();

    std::optional<QString> _selected;
    QString _query;
    QSet<QString> _installing;
    QSet<QString> _adding;
    QList<KnownMarketplaceListItem> _known;
    QList<MarketplaceCatalogItem> _catalog;
};

}  // namespace tl
