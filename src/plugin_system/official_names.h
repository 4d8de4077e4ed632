#pragma once
// Marketplace names: the rules a name must meet, and the test that keeps third-party
// marketplaces from posing as the vendors' official ones.
#include <QString>

namespace tl {

/// Throws PluginFormatError with the first rule the name breaks.
void validateMarketplaceName(const QString &name);
/// True when the name poses as an official vendor marketplace (and is not on the allow list).
bool isBlockedOfficialName(const QString &name);

/// The name of this deployment's own official marketplace; it is on the allow list.
QString officialMarketplaceName();
void setOfficialMarketplaceName(const QString &name);

}  // namespace tl
