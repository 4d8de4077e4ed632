#pragma once
// Dependencies between installed plugins: an enabled plugin whose declared dependencies are not
// enabled is demoted, repeatedly until no further plugin falls. Pure: no disk, no state.
#include <QList>
#include <QSet>
#include <QString>

#include <utility>

#include "plugin_system/plugin_records.h"

namespace tl {

/// A dependency naming a marketplace stays as it is; a bare one takes the declaring plugin's
/// marketplace unless that is absent or "inline".
QString qualifyDependency(const QString &dependency, const QString &declaringPluginId);

struct DependencyDemotion {
    /// Ids (`source`) of the enabled plugins whose dependencies are not met.
    QSet<QString> demoted;
    QList<PluginError> errors;
};

/// `plugins` holds every loaded plugin, enabled and disabled.
DependencyDemotion verifyAndDemote(const QList<LoadedPlugin> &plugins);

}  // namespace tl
