// Stand-ins until the marketplace fetching lands: answer from the cached catalogue only.
#include <QDateTime>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_fetch.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_install_errors.h"

namespace tl {

// Nothing is fetched: without a readable cached catalogue this throws, and the message lists the
// recorded names in their stored order.
QCoro::Task<PluginMarketplace> getMarketplace(QString userId, QString name) {
    if (auto catalogue = readMarketplaceCatalog(userId, name)) co_return *catalogue;
    QStringList names;
    for (const auto &[n, record] : loadKnownMarketplaces(userId)) names << n;
    throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' not found. Available: ") +
                             names.join(QStringLiteral(", ")));
}

QCoro::Task<PluginMarketplace> refreshMarketplace(QString userId, QString name) {
    auto record = findKnownMarketplace(loadKnownMarketplaces(userId), name);
    auto catalogue = readMarketplaceCatalog(userId, name);
    // Both lookups come before the write, so a missing record or catalogue leaves the stored
    // timestamp alone. The two cases share one message.
    if (!record || !catalogue) throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' is not added"));
    // Only the timestamp changes; the source, the location and the auto-update choice are written
    // back as loaded.
    record->lastUpdated = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    upsertKnownMarketplace(userId, name, *record);
    co_return *catalogue;
}

// Loads the whole map, changes it and saves it whole. A known name is replaced in place and keeps
// its position, a new one goes to the end.
void upsertKnownMarketplace(const QString &userId, const QString &name, const KnownMarketplace &record) {
    KnownMarketplaces map = loadKnownMarketplaces(userId);
    bool found = false;
    for (auto &[n, m] : map)
        if (n == name) {
            m = record;
            found = true;
        }
    if (!found) map.append({name, record});
    saveKnownMarketplaces(userId, map);
}

void setMarketplaceAutoUpdate(const QString &userId, const QString &name, bool flag) {
    auto record = findKnownMarketplace(loadKnownMarketplaces(userId), name);
    if (!record) throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' not found."));
    // From here on the choice is explicit, and the default by name no longer applies.
    record->autoUpdate = flag;
    upsertKnownMarketplace(userId, name, *record);
}

bool isMarketplaceAutoUpdate(const QString &name, std::optional<bool> flag) {
    // An explicit false beats the default: "Agent-Skills" is on while the flag is unset and off
    // once it is false.
    if (flag) return *flag;
    const QString lower = name.toLower();
    return lower == u"zazova-plugins-official" || lower == u"agent-skills";
}

}  // namespace tl
