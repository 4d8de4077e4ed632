#pragma once
// The records of the plugin system's JSON formats: marketplace catalogues and their plugin
// entries, plugin and marketplace sources, and the plugin manifest as the system writes it.
// Readers are strict: the first bad value throws (PluginFormatError with the rule's text,
// PluginTypeError for a required key missing or a key of the wrong kind); nothing is partly
// read. Writers emit keys in the formats' order and leave absent optional keys out.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

#include "plugin_system/plugin_user_config.h"
#include "utils/json.h"

namespace tl {

struct PluginAuthor {
    QString name;
    std::optional<QString> email;
    std::optional<QString> url;
    bool operator==(const PluginAuthor &) const = default;

    /// A text is the name; an object needs a non-empty "name".
    static PluginAuthor fromJson(const Json &value);
    Json toJson() const;
};

// Plugin sources: where a catalogue entry's plugin comes from.
struct LocalPluginSource {
    QString path;  // begins with "./"
    bool operator==(const LocalPluginSource &) const = default;
    Json toJson() const;
};
struct NpmPluginSource {
    QString package;
    std::optional<QString> version;
    std::optional<QString> registry;
    bool operator==(const NpmPluginSource &) const = default;
    Json toJson() const;
};
struct PipPluginSource {
    QString package;
    std::optional<QString> version;
    std::optional<QString> registry;
    bool operator==(const PipPluginSource &) const = default;
    Json toJson() const;
};
struct UrlPluginSource {
    QString url;
    std::optional<QString> ref;
    std::optional<QString> sha;
    bool operator==(const UrlPluginSource &) const = default;
    Json toJson() const;
};
struct GithubPluginSource {
    QString repo;
    std::optional<QString> ref;
    std::optional<QString> sha;
    bool operator==(const GithubPluginSource &) const = default;
    Json toJson() const;
};
struct GitSubdirPluginSource {
    QString url;
    QString path;
    std::optional<QString> ref;
    std::optional<QString> sha;
    bool operator==(const GitSubdirPluginSource &) const = default;
    Json toJson() const;
};
using PluginSource = std::variant<LocalPluginSource, NpmPluginSource, PipPluginSource, UrlPluginSource,
                                  GithubPluginSource, GitSubdirPluginSource>;
PluginSource pluginSourceFromJson(const Json &value);
Json pluginSourceToJson(const PluginSource &source);

/// One plugin of a catalogue written inline in the settings; its source is never local.
struct SettingsMarketplacePlugin {
    QString name;
    PluginSource source;
    std::optional<QString> description;
    std::optional<QString> version;
    std::optional<bool> strict;
    bool operator==(const SettingsMarketplacePlugin &) const = default;

    static SettingsMarketplacePlugin fromJson(const Json &value);
    Json toJson() const;
};

// Marketplace sources: where a marketplace's catalogue is fetched from.
struct UrlMarketplaceSource {
    QString url;
    std::optional<QList<QPair<QString, QString>>> headers;
    bool operator==(const UrlMarketplaceSource &) const = default;
    Json toJson() const;
};
struct GithubMarketplaceSource {
    QString repo;
    std::optional<QString> ref;
    std::optional<QString> path;
    std::optional<QStringList> sparsePaths;
    bool operator==(const GithubMarketplaceSource &) const = default;
    Json toJson() const;
};
struct GitMarketplaceSource {
    QString url;
    std::optional<QString> ref;
    std::optional<QString> path;
    std::optional<QStringList> sparsePaths;
    bool operator==(const GitMarketplaceSource &) const = default;
    Json toJson() const;
};
struct NpmMarketplaceSource {
    QString package;
    bool operator==(const NpmMarketplaceSource &) const = default;
    Json toJson() const;
};
struct ZipMarketplaceSource {
    QString url;
    bool operator==(const ZipMarketplaceSource &) const = default;
    Json toJson() const;
};
struct FileMarketplaceSource {
    QString path;
    bool operator==(const FileMarketplaceSource &) const = default;
    Json toJson() const;
};
struct DirectoryMarketplaceSource {
    QString path;
    bool operator==(const DirectoryMarketplaceSource &) const = default;
    Json toJson() const;
};
struct HostPatternMarketplaceSource {
    QString hostPattern;
    bool operator==(const HostPatternMarketplaceSource &) const = default;
    Json toJson() const;
};
struct PathPatternMarketplaceSource {
    QString pathPattern;
    bool operator==(const PathPatternMarketplaceSource &) const = default;
    Json toJson() const;
};
struct SettingsMarketplaceSource {
    QString name;
    QList<SettingsMarketplacePlugin> plugins;
    std::optional<PluginAuthor> owner;
    bool operator==(const SettingsMarketplaceSource &) const = default;
    Json toJson() const;
};
using MarketplaceSource =
    std::variant<UrlMarketplaceSource, GithubMarketplaceSource, GitMarketplaceSource, NpmMarketplaceSource,
                 ZipMarketplaceSource, FileMarketplaceSource, DirectoryMarketplaceSource, HostPatternMarketplaceSource,
                 PathPatternMarketplaceSource, SettingsMarketplaceSource>;
MarketplaceSource marketplaceSourceFromJson(const Json &value);
Json marketplaceSourceToJson(const MarketplaceSource &source);
/// The "source" kind of a marketplace source ("url", "github", …).
QString marketplaceSourceKind(const MarketplaceSource &source);

/// The fields a plugin manifest and a catalogue entry share, in their written order.
struct PluginDescription {
    std::optional<QString> version;
    std::optional<QString> description;
    std::optional<PluginAuthor> author;
    std::optional<QString> homepage;
    std::optional<QString> repository;
    std::optional<QString> license;
    QStringList keywords;
    /// Normalised references ("name" or "name@marketplace"); invalid ones dropped on reading.
    QStringList dependencies;
    std::optional<Json> hooks;
    std::optional<Json> commands;
    std::optional<Json> agents;
    std::optional<Json> skills;
    std::optional<Json> outputStyles;
    std::optional<QList<PluginManifestChannel>> channels;
    std::optional<Json> mcpServers;
    std::optional<Json> lspServers;
    /// A JSON object.
    std::optional<Json> settings;
    std::optional<PluginUserConfigMap> userConfig;
    bool operator==(const PluginDescription &) const = default;
};

/// ".zazova-plugin/plugin.json".
struct PluginManifest : PluginDescription {
    QString name;
    bool operator==(const PluginManifest &) const = default;

    /// Requires a non-empty text "name" that passes validatePluginName.
    static PluginManifest fromJson(const Json &value);
    Json toJson() const;
};

struct PluginMarketplaceEntry : PluginDescription {
    QString name;
    PluginSource source;
    std::optional<QString> category;
    std::optional<QStringList> tags;
    bool strict = true;
    bool operator==(const PluginMarketplaceEntry &) const = default;

    static PluginMarketplaceEntry fromJson(const Json &value);
    Json toJson() const;
};

struct PluginMarketplaceMetadata {
    std::optional<QString> pluginRoot;
    std::optional<QString> version;
    std::optional<QString> description;
    bool operator==(const PluginMarketplaceMetadata &) const = default;

    static PluginMarketplaceMetadata fromJson(const Json &value);
    Json toJson() const;
};

/// ".zazova-plugin/marketplace.json".
struct PluginMarketplace {
    QString name;
    PluginAuthor owner;
    QList<PluginMarketplaceEntry> plugins;
    std::optional<bool> forceRemoveDeletedPlugins;
    std::optional<PluginMarketplaceMetadata> metadata;
    std::optional<QStringList> allowCrossMarketplaceDependenciesOn;
    bool operator==(const PluginMarketplace &) const = default;

    static PluginMarketplace fromJson(const Json &value);
    Json toJson() const;
};

}  // namespace tl
