#pragma once
// What the user does with marketplaces: the typed text of the add dialog turned into a source,
// adding, refreshing and removing a marketplace, and whether a preset is already added.
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/schemas.h"

namespace tl {

struct MarketplacePreset {
    QString label;
    /// In the grammar of the add dialog.
    QString input;
};
const QList<MarketplacePreset> &marketplacePresets();

/// Either an error text, a source, or neither (the text is no marketplace input at all).
struct ParsedMarketplaceInput {
    std::optional<QString> error;
    std::optional<MarketplaceSource> source;
};
ParsedMarketplaceInput parseMarketplaceInput(const QString &text);

struct AddedMarketplace {
    QString name;
    int pluginCount = 0;
};
QCoro::Task<AddedMarketplace> addMarketplace(QString userId, QString text);
/// Throws PluginInstallError "Marketplace '…' is not added" for a name without a record.
QCoro::Task<PluginMarketplace> refreshMarketplace(QString userId, QString name);

/// Stores a new user-scope enabled-plugins map.
using PersistEnabledPlugins = std::function<QCoro::Task<void>(EnabledPluginsMap)>;
/// Uninstalls the marketplace's plugins from every scope, drops them from the enabled map,
/// removes the record and the cached copy (never a file or folder source's own files).
QCoro::Task<void> removeMarketplace(QString userId, QString name, EnabledPluginsMap enabledPlugins,
                                    PersistEnabledPlugins persistEnabled);

bool isPresetAdded(const MarketplacePreset &preset, const KnownMarketplaces &known);

}  // namespace tl
