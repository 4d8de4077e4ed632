/*
 * Turns typed text into a marketplace source and adds, refreshes or removes marketplaces on the
 * user's list of records. parseMarketplaceInput tries its grammars in a fixed order, handing web
 * addresses and local paths to their own parsers; addMarketplace fetches what it returns, and
 * isPresetAdded compares it with the recorded sources. Adding and refreshing write the record only
 * after the fetch has returned, so a fetch that throws skips that write. Removing goes the other
 * way round: plugins first, then the enabled map, then the record, and the cached copy last.
 */
#include "plugin_system/marketplace_operations.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "plugin_system/git_archive_fallback.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/marketplace_fetch.h"
#include "plugin_system/marketplace_fetch_detail.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_install_manager.h"

namespace tl {
namespace {

// Qt returns an empty string both for a group that took no part and for one that matched nothing.
// Both become nullopt here, so "owner/repo" has no ref rather than an empty one.
std::optional<QString> mktOpsCaptured(const QRegularExpressionMatch &match, int group) {
    const QString text = match.captured(group);
    if (text.isEmpty()) return std::nullopt;
    return text;
}

ParsedMarketplaceInput mktOpsSource(MarketplaceSource source) { return {std::nullopt, std::move(source)}; }
ParsedMarketplaceInput mktOpsError(const QString &text) { return {text, std::nullopt}; }

ParsedMarketplaceInput mktOpsParseHttp(const QString &text) {
    // The first group cannot contain "#", so the split is at the first one: "x.git#v1#b" gives
    // "x.git" and ref "v1#b". A bare "#" at the end matches nothing, and the whole text is then
    // taken as the URL.
    static const QRegularExpression split(QStringLiteral("^([^#]+)(?:#(.+))?$"));
    const QRegularExpressionMatch parts = split.match(text);
    const QString url = parts.hasMatch() ? parts.captured(1) : text;
    const std::optional<QString> ref = parts.hasMatch() ? mktOpsCaptured(parts, 2) : std::nullopt;
    if (url.toLower().endsWith(QStringLiteral(".zip"))) return mktOpsSource(ZipMarketplaceSource{url});
    // The ref survives only in git sources; the archive and plain URL sources built in this
    // function drop it. "/_git/" catches clone URLs that have no ".git" ending.
    if (url.endsWith(QStringLiteral(".git")) || url.contains(QStringLiteral("/_git/")))
        return mktOpsSource(GitMarketplaceSource{url, ref, std::nullopt, std::nullopt});
    const QUrl parsed(url, QUrl::StrictMode);
    // Text that strict parsing refuses, or that has no host, is passed on as a plain URL source
    // instead of being reported as an error here.
    if (!parsed.isValid() || parsed.host().isEmpty()) return mktOpsSource(UrlMarketplaceSource{url, std::nullopt});
    // A catalogue file is fetched as a file on every host, the GitHub host included.
    if (url.toLower().endsWith(QStringLiteral(".json"))) return mktOpsSource(UrlMarketplaceSource{url, std::nullopt});
    const QString host = parsed.host().toLower();
    const QString github = gitHostNames().github.toLower();
    // Two path segments are needed: "/owner/repo" matches, while "/owner" alone does not and stays
    // a plain URL source.
    static const QRegularExpression repoPath(QStringLiteral("^\\/([^/]+\\/[^/]+?)(\\/|\\.git|$)"));
    if ((host == github || host == QStringLiteral("www.") + github) && repoPath.match(parsed.path()).hasMatch())
        return mktOpsSource(GitMarketplaceSource{url + QStringLiteral(".git"), ref, std::nullopt, std::nullopt});
    return mktOpsSource(UrlMarketplaceSource{url, std::nullopt});
}

bool mktOpsLooksLikePath(const QString &text) {
    // The slash after the colon is required, so "C:/work" is a path and "C:work" is not.
    static const QRegularExpression drive(QStringLiteral("^[a-zA-Z]:[/\\\\]"));
    for (const char *prefix : {"./", "../", "/", "~", ".\\", "..\\"})
        if (text.startsWith(QLatin1String(prefix))) return true;
    return drive.match(text).hasMatch();
}

ParsedMarketplaceInput mktOpsParsePath(const QString &text) {
    QString path;
    // Only the other branch makes the path absolute, against the process's working directory, and
    // drops "." and ".." segments. The home form is joined as typed.
    if (text.startsWith(u'~')) path = qEnvironmentVariable("HOME") + text.mid(1);
    else path = QDir::cleanPath(QFileInfo(text).absoluteFilePath());
    const QFileInfo info(path);  // links followed
    if (!info.exists()) return mktOpsError(QStringLiteral("Path does not exist: ") + path);
    if (info.isFile()) {
        if (info.fileName().endsWith(QStringLiteral(".json"))) return mktOpsSource(FileMarketplaceSource{path});
        return mktOpsError(QStringLiteral("File path must point to a .json file (marketplace.json), but got: ") + path);
    }
    if (info.isDir()) return mktOpsSource(DirectoryMarketplaceSource{path});
    // Reached by things that exist but are neither, such as a socket or a device; missing paths
    // were already reported above.
    return mktOpsError(QStringLiteral("Path is neither a file nor a directory: ") + path);
}

// A record's name as one entry of the marketplaces cache; a hand-edited name that would lead
// elsewhere ("..", "a/b") names no entry there.
bool mktOpsIsCacheEntryName(const QString &name) {
    // removeMarketplace joins the name to the cache path and deletes the result. An empty name or
    // "." would make that the whole marketplaces cache, and ".." the folder above it.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\\');
}

// With equal sizes, finding each preset key with an equal value proves the objects equal; the
// order of keys does not matter. One extra key on either side makes them different.
bool mktOpsSameSource(const Json &preset, const Json &known) {
    if (!preset.is_object() || !known.is_object() || preset.size() != known.size()) return false;
    for (const auto &[key, value] : preset.items()) {
        const auto found = known.find(key);
        if (found == known.end() || *found != value) return false;
    }
    return true;
}

}  // namespace

const QList<MarketplacePreset> &marketplacePresets() {
    static const QList<MarketplacePreset> presets = {
        {QStringLiteral("Zazova Code 官方镜像"), QStringLiteral("https://git.tolvane.example/mirrors/plugin-marketplace.git")},
        {QStringLiteral("Varavavav 官方技能"), QStringLiteral("https://git.tolvane.example/mirrors/agent-skills.git")},
        {QStringLiteral("TolvaneEngine 扩展市场"), QStringLiteral("https://git.tolvane.example/tolvane/extensions.git")},
    };
    return presets;
}

// The order of the tests matters. The user@host:path form also contains a slash, so it is tried
// before the owner/repo shorthand, and paths such as "./a/b" must be taken out before the
// shorthand would claim them.
ParsedMarketplaceInput parseMarketplaceInput(const QString &input) {
    const QString text = input.trimmed();
    // A "#v2" at the end becomes ref "v2" while a ".git" before it stays in the URL. Web addresses
    // cannot match, because no colon may stand before the "@".
    static const QRegularExpression ssh(QStringLiteral("^([a-zA-Z0-9._-]+@[^:]+:.+?(?:\\.git)?)(?:#(.+))?$"));
    if (const QRegularExpressionMatch m = ssh.match(text); m.hasMatch())
        return mktOpsSource(GitMarketplaceSource{m.captured(1), mktOpsCaptured(m, 2), std::nullopt, std::nullopt});
    if (text.startsWith(QStringLiteral("http://")) || text.startsWith(QStringLiteral("https://"))) return mktOpsParseHttp(text);
    if (mktOpsLooksLikePath(text)) return mktOpsParsePath(text);
    // A leading "@" rules out scoped package names such as "@scope/name", and the colon rules out
    // other URL schemes.
    if (text.contains(u'/') && !text.startsWith(u'@') && !text.contains(u':')) {
        // Both "owner/repo@v1" and "owner/repo#v1" give ref "v1".
        static const QRegularExpression shorthand(QStringLiteral("^([^#@]+)(?:[#@](.+))?$"));
        if (const QRegularExpressionMatch m = shorthand.match(text); m.hasMatch())
            return mktOpsSource(GithubMarketplaceSource{m.captured(1), mktOpsCaptured(m, 2), std::nullopt, std::nullopt});
    }
    return {};
}

// The strings are taken by value because a coroutine keeps its own copies across a suspension,
// where a reference could outlive the caller's string.
QCoro::Task<AddedMarketplace> addMarketplace(QString userId, QString text) {
    const ParsedMarketplaceInput parsed = parseMarketplaceInput(text);
    if (parsed.error) throw PluginFormatError(*parsed.error);
    if (!parsed.source)
        throw PluginFormatError(QStringLiteral("Unrecognized marketplace source. Try owner/repo, a git URL, an "
                                               "https://…/*.json or *.zip URL, or a local path."));
    auto loading = loadAndCacheMarketplace(userId, *parsed.source);
    // The name to record under comes from the fetched catalogue, so it is not known before this
    // point.
    const LoadedMarketplace loaded = co_await loading;
    // Re-adding under a name already recorded starts over: the old auto-update choice goes.
    upsertKnownMarketplace(userId, loaded.marketplace.name,
                           KnownMarketplace{*parsed.source, loaded.installLocation, marketplaceTimestampNow(), std::nullopt});
    co_return AddedMarketplace{loaded.marketplace.name, int(loaded.marketplace.plugins.size())};
}

QCoro::Task<PluginMarketplace> refreshMarketplace(QString userId, QString name) {
    const std::optional<KnownMarketplace> record = findKnownMarketplace(loadKnownMarketplaces(userId), name);
    if (!record) throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' is not added"));
    auto loading = loadAndCacheMarketplace(userId, record->source);
    const LoadedMarketplace loaded = co_await loading;
    // Read again: an auto-update choice made while the fetch ran is kept.
    const std::optional<KnownMarketplace> now = findKnownMarketplace(loadKnownMarketplaces(userId), name);
    // The outer optional says whether the record still exists, the inner one whether a choice was
    // made. A record whose choice is unset therefore stays unset instead of taking the older
    // value.
    const std::optional<bool> autoUpdate = now ? now->autoUpdate : record->autoUpdate;
    // Saved under the name that was asked for, so a catalogue that now states another name does
    // not create a second record.
    upsertKnownMarketplace(userId, name,
                           KnownMarketplace{record->source, loaded.installLocation, marketplaceTimestampNow(), autoUpdate});
    co_return loaded.marketplace;
}

QCoro::Task<void> removeMarketplace(QString userId, QString name, EnabledPluginsMap enabledPlugins,
                                    PersistEnabledPlugins persistEnabled) {
    const std::optional<KnownMarketplace> record = findKnownMarketplace(loadKnownMarketplaces(userId), name);
    // Removing an unknown name is a quiet no-op, unlike refreshing one, which throws.
    if (!record) co_return;

    QStringList pluginIds;
    for (const auto &[id, installations] : loadInstalledPlugins(userId).plugins)
        if (parsePluginIdentifier(id).marketplace == name) pluginIds << id;
    if (!pluginIds.isEmpty()) {
        EnabledPluginsMap enabled = enabledPlugins;
        for (const QString &id : pluginIds) {
            PluginInstallManager::uninstallPlugin(userId, id);
            // The map is a list of pairs, so every entry with this id goes, whether it was enabled
            // or disabled.
            enabled.removeIf([&](const QPair<QString, bool> &entry) { return entry.first == id; });
        }
        auto persisting = persistEnabled(enabled);
        // Awaited before the record is touched: if storing the map throws, the record and the
        // cached copy are still there.
        co_await persisting;
    }

    removeKnownMarketplace(userId, name);
    const bool ownFiles = std::holds_alternative<FileMarketplaceSource>(record->source) ||
                          std::holds_alternative<DirectoryMarketplaceSource>(record->source);
    if (!ownFiles && mktOpsIsCacheEntryName(name)) deleteIfExists(marketplacesCachePath(userId) + u'/' + name);
}

// Sources are compared, not names, so a preset counts as added under whatever name its catalogue
// was recorded.
bool isPresetAdded(const MarketplacePreset &preset, const KnownMarketplaces &known) {
    const ParsedMarketplaceInput parsed = parseMarketplaceInput(preset.input);
    if (!parsed.source) return false;
    const Json presetJson = marketplaceSourceToJson(*parsed.source);
    for (const auto &[name, record] : known)
        if (mktOpsSameSource(presetJson, marketplaceSourceToJson(record.source))) return true;
    return false;
}

}  // namespace tl
