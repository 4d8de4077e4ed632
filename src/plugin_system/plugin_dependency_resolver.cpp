#include "plugin_system/plugin_dependency_resolver.h"

#include <QHash>

#include "plugin_system/plugin_identifier.h"

namespace tl {

QString qualifyDependency(const QString &dependency, const QString &declaringPluginId) {
    if (parsePluginIdentifier(dependency).marketplace) return dependency;
    const std::optional<QString> market = parsePluginIdentifier(declaringPluginId).marketplace;
    if (!market || *market == u"inline") return dependency;
    return dependency + u'@' + *market;
}

DependencyDemotion verifyAndDemote(const QList<LoadedPlugin> &plugins) {
    QSet<QString> knownIds;
    QSet<QString> knownNames;
    QSet<QString> enabled;
    QHash<QString, int> enabledNameCounts;
    for (const LoadedPlugin &p : plugins) {
        knownIds.insert(p.source);
        knownNames.insert(parsePluginIdentifier(p.source).name);
    }
    for (const LoadedPlugin &p : plugins)
        if (p.enabled && !enabled.contains(p.source)) {
            enabled.insert(p.source);
            ++enabledNameCounts[parsePluginIdentifier(p.source).name];
        }

    DependencyDemotion result;
    bool demotedInPass = true;
    while (demotedInPass) {
        demotedInPass = false;
        for (const LoadedPlugin &p : plugins) {
            if (!enabled.contains(p.source)) continue;
            for (const QString &dependency : p.manifest.dependencies) {
                const QString qualified = qualifyDependency(dependency, p.source);
                const ParsedPluginIdentifier parsed = parsePluginIdentifier(qualified);
                const bool bare = !parsed.marketplace.has_value();
                const bool satisfied = bare ? enabledNameCounts.value(qualified) >= 1 : enabled.contains(qualified);
                if (satisfied) continue;
                enabled.remove(p.source);
                const QString name = parsePluginIdentifier(p.source).name;
                if (--enabledNameCounts[name] <= 0) enabledNameCounts.remove(name);
                const bool known = bare ? knownNames.contains(qualified) : knownIds.contains(qualified);
                result.errors.append(DependencyUnsatisfiedPluginError{
                    p.name, qualified, known ? QStringLiteral("not-enabled") : QStringLiteral("not-found")});
                demotedInPass = true;
                break;
            }
        }
    }
    for (const LoadedPlugin &p : plugins)
        if (p.enabled && !enabled.contains(p.source)) result.demoted.insert(p.source);
    return result;
}

}  // namespace tl
