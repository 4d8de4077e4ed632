/*
 * Reads hook definitions from JSON and carries them through two stages. First, loadAndMergeHooks
 * builds one configuration per plugin, an ordered list of event name and matcher groups, and turns
 * failed reads into entries of the error list. Later, loadPluginHooksResolved flattens the
 * configurations of many plugins into one map by event, working on copies of the hooks. Event
 * names stay plain text during the first stage; only the second checks them against the known
 * events. Nothing is kept between calls.
 */
#include "plugin_system/plugin_hooks_loader.h"

#include <QFile>

#include <algorithm>
#include <QFileInfo>

#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_path_guard.h"
#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/hooks/hook_event.h"
#include "utils/json_parse.h"

namespace tl {
namespace {

// Shared by hooks files and inline objects, so both follow the same leniency: {"A": 5, "B": [1,
// {…}]} gives a single entry, B with one group. An array without objects still yields its event,
// with no groups; convertPluginHooksToMatchers drops such events later. HookMatcherGroup::fromJson
// is not guarded here, so what it throws reaches the caller.
PluginHooksConfig hookGroupsOfObject(const Json &object) {
    PluginHooksConfig out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->is_array()) continue;
        std::vector<HookMatcherGroup> groups;
        for (const Json &element : *it)
            if (element.is_object()) groups.push_back(HookMatcherGroup::fromJson(element));
        out.emplace_back(fromStd(it.key()), std::move(groups));
    }
    return out;
}

// A TlError hands over its own QString message; for other exceptions the cast gives null and
// what() is decoded as UTF-8.
QString hookFailureText(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromUtf8(e.what());
}

}  // namespace

PluginHooksConfig loadPluginHooks(const QString &path, const QString &pluginName) {
    if (!QFileInfo::exists(path))
        throw StateError(QStringLiteral("Hooks file not found at ") + path + QStringLiteral(" for plugin ") + pluginName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(file.errorString() + QStringLiteral(": ") + path);
    const QByteArray bytes = file.readAll();
    const Json decoded = parseJsonOrThrow(bytes);
    const auto hooks = decoded.is_object() ? decoded.find("hooks") : decoded.end();
    // The type test must come first: for a top level that is no object, the iterator is end() and
    // must not be dereferenced.
    if (!decoded.is_object() || hooks == decoded.end() || !hooks->is_object())
        throw PluginFormatError(QStringLiteral("hooks.json must contain a \"hooks\" object"));
    return hookGroupsOfObject(*hooks);
}

namespace {

/// An inline hooks object: event wire name → matcher groups (values that are not arrays and
/// elements that are not objects left out).
PluginHooksConfig _inlineHooksFromJson(const Json &value) {
    if (!value.is_object()) return {};
    return hookGroupsOfObject(value);
}

}  // namespace

PluginHooksConfig mergeHooksSettings(const PluginHooksConfig &base, const PluginHooksConfig &extra) {
    PluginHooksConfig out = base;
    for (const auto &[event, groups] : extra) {
        // Found by a linear search, since the configuration is a list of pairs and not a map; that
        // keeps the events in the order they were first seen.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto &entry) { return entry.first == event; });
        if (it == out.end()) {
            out.emplace_back(event, groups);
        } else {
            // Groups are appended without comparing them, so equal groups from two sources both
            // stay. Base A:[g1] with extra A:[g2], B:[g3] gives A:[g1, g2], B:[g3].
            it->second.insert(it->second.end(), groups.begin(), groups.end());
        }
    }
    return out;
}

namespace {

/// The path with links resolved, or its normalised form when that fails.
QString _realpathFallback(const QString &path) {
    // canonicalFilePath returns an empty text when the file does not exist, which is what selects
    // the normalised form.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? FsPaths::normalize(path) : canonical;
}

}  // namespace

// Sources are taken in a fixed order, the standard file first and then the manifest's entries as
// listed, and groups of the same event line up in that order. A source that fails to load adds an
// error, and the loop goes on with the next one.
std::optional<PluginHooksConfig> loadAndMergeHooks(const PluginManifest &manifest, const QString &pluginRoot,
                                                    QList<PluginError> &errors) {
    std::optional<PluginHooksConfig> hooks;
    // Real paths of the files read successfully so far. A file reached by two spellings or through
    // a link is then recognised, and its hooks are not added twice.
    QSet<QString> loaded;
    auto mergeIn = [&hooks](const PluginHooksConfig &more) {
        hooks = hooks ? mergeHooksSettings(*hooks, more) : more;
    };
    // Hook commands run on this machine: only a file that really lies in the plugin is read.
    auto readHooks = [&](const QString &path) {
        if (!realPathInside(pluginRoot, path))
            throw StateError(QStringLiteral("Hooks file ") + path + QStringLiteral(" lies outside the plugin folder"));
        return loadPluginHooks(path, manifest.name);
    };
    const QString standard = FsPaths::join(FsPaths::join(pluginRoot, QStringLiteral("hooks")), QStringLiteral("hooks.json"));
    // A missing standard file is normal and reports nothing, whereas a missing file named by the
    // manifest is an error.
    if (QFileInfo::exists(standard)) {
        try {
            hooks = readHooks(standard);
            // Entered only after the read succeeded: if the standard file fails and the manifest
            // names it too, that entry is tried again and not reported as a duplicate.
            loaded.insert(_realpathFallback(standard));
        } catch (const std::exception &e) {
            errors.append(HookLoadFailedPluginError{manifest.name, hookFailureText(e)});
        }
    }
    if (!manifest.hooks) return hooks;
    Json entries = *manifest.hooks;
    // A single text or object is wrapped so that one loop serves both forms: "extra.json" becomes
    // ["extra.json"].
    if (!entries.is_array()) entries = Json::array({entries});
    for (const Json &entry : entries) {
        if (entry.is_string()) {
            const QString full = joinPluginRelativePath(pluginRoot, fromStd(entry.get<std::string>()));
            if (!QFileInfo::exists(full)) {
                errors.append(PathNotFoundPluginError{manifest.name, full, PluginComponent::hooks});
                continue;
            }
            const QString real = _realpathFallback(full);
            // A manifest that names "hooks/hooks.json" itself ends here once the standard file was
            // read: the entry adds an error, while the hooks already merged stay.
            if (loaded.contains(real)) {
                errors.append(HookLoadFailedPluginError{
                    manifest.name, QStringLiteral("Duplicate hooks file: resolves to already-loaded ") + real});
                continue;
            }
            try {
                mergeIn(readHooks(full));
                loaded.insert(real);
            } catch (const std::exception &e) {
                errors.append(HookLoadFailedPluginError{manifest.name, hookFailureText(e)});
            }
        } else if (entry.is_object()) {
            try {
                mergeIn(_inlineHooksFromJson(entry));
            } catch (const std::exception &e) {
                errors.append(HookLoadFailedPluginError{manifest.name, hookFailureText(e)});
            }
        }
    }
    return hooks;
}

std::vector<std::pair<QString, std::vector<PluginHookMatcher>>> convertPluginHooksToMatchers(
    const PluginHooksConfig &config) {
    std::vector<std::pair<QString, std::vector<PluginHookMatcher>>> out;
    for (const auto &[event, groups] : config) {
        std::vector<PluginHookMatcher> matchers;
        for (const HookMatcherGroup &group : groups)
            if (!group.hooks.empty()) matchers.push_back(PluginHookMatcher{group.hooks});
        // Testing the collected matchers covers both cases, an event without groups and one whose
        // groups all lack hooks.
        if (!matchers.empty()) out.emplace_back(event, std::move(matchers));
    }
    return out;
}

namespace {

/// A copy with the plugin's variables substituted and its folder as plugin root; prompt, agent
/// and http hooks never run asynchronously as plugin hooks.
HookConfigPtr _resolveHookConfig(const HookConfigPtr &hook, const LoadedPlugin &plugin, const QString &userId) {
    // The clone is what gets changed below. The plugin's stored configuration keeps its
    // unsubstituted texts, so it can be resolved again with another user id.
    std::shared_ptr<HookConfig> copy = cloneWithSubstitutedTexts(*hook, [&](const QString &text) {
        return substitutePluginVariables(text, plugin.path, plugin.source, userId);
    });
    // Only a plugin's command hooks may run in the background.
    if (copy->kind() != HookConfig::Kind::command) {
        copy->async = false;
        copy->asyncRewake = false;
    }
    copy->pluginRoot = plugin.path;
    return copy;
}

}  // namespace

HookEventMap loadPluginHooksResolved(const QList<LoadedPlugin> &plugins, const QString &userId) {
    HookEventMap out;
    for (const LoadedPlugin &plugin : plugins) {
        if (!plugin.enabled || !plugin.hooksConfig) continue;
        for (const auto &[eventName, matchers] : convertPluginHooksToMatchers(*plugin.hooksConfig)) {
            const std::optional<HookEvent> event = hookEventFromWireName(eventName);
            if (!event) continue;
            // The list is created only for a known event, and the conversion above passes on only
            // events with hooks, so the map holds no empty lists. Plugins sharing an event append
            // to the same list.
            HookConfigList &list = out[*event];
            for (const PluginHookMatcher &matcher : matchers)
                for (const HookConfigPtr &hook : matcher.hooks) list.push_back(_resolveHookConfig(hook, plugin, userId));
        }
    }
    return out;
}

}  // namespace tl
