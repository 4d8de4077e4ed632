/*
 * Converts between JSON and the plugin system's records, with a fromJson or free reader function
 * for each direction in and a toJson for the way out. Sources are variants: the reader picks the
 * alternative by the text under "source", and std::visit leads back to that alternative's own
 * writer. Manifests and catalogue entries share one reader and one writer for their common fields,
 * and add only their own keys around them. Reading a marketplace descends through its entries to
 * their sources, authors and channels, and an exception from any depth abandons the whole record.
 * Several defaults are filled in on reading, so written JSON can differ from what was read.
 */
#include "plugin_system/schemas.h"

#include "plugin_system/official_names.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_json_read.h"

namespace tl {
namespace {

namespace pj = plugin_json;

// Expects an object. The result serves both for choosing the kind and for the error text: a
// missing key gives "null" and a number 5 gives "5", neither of which matches a known kind, so
// both end in the callers' "Unknown …" error.
QString pluginSourceKindText(const Json &value) {
    const auto it = value.find("source");
    if (it == value.end()) return QStringLiteral("null");
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

// Common start of the object-shaped sources; the kind goes in before the caller adds its own keys.
Json pluginSourceObject(const char *kind) {
    Json j = Json::object();
    j["source"] = kind;
    return j;
}

// A source of one text value besides its kind.
Json oneValueSource(const char *kind, const char *key, const QString &value) {
    Json j = pluginSourceObject(kind);
    j[key] = toStd(value);
    return j;
}

// A package from a registry (npm, pip).
Json packageSource(const char *kind, const QString &package, const std::optional<QString> &version,
                   const std::optional<QString> &registry) {
    Json j = oneValueSource(kind, "package", package);
    pj::putOpt(j, "version", version);
    pj::putOpt(j, "registry", registry);
    return j;
}

// Writes the key even for an empty list, as []. Whether an empty list should appear at all is
// decided by the caller.
void putPluginStringList(Json &out, const char *key, const QStringList &list) {
    Json arr = Json::array();
    for (const QString &s : list) arr.push_back(toStd(s));
    out[key] = std::move(arr);
}

// A missing name, one that is not text and an empty one all give the same error. Further rules on
// the characters of a name are left to the caller.
QString requiredPluginEntryName(const Json &value) {
    const Json *name = pj::present(value, "name");
    if (!name || !name->is_string() || name->get<std::string>().empty())
        throw PluginFormatError(QStringLiteral("Plugin name cannot be empty"));
    return fromStd(name->get<std::string>());
}

// Fills the part shared by PluginManifest and PluginMarketplaceEntry, which both pass themselves
// as the base type. Fields are read in the order below, so with several bad values the first in
// this order decides the error.
void readPluginDescription(const Json &v, PluginDescription &d) {
    d.version = pj::optString(v, "version");
    d.description = pj::optString(v, "description");
    if (const Json *author = pj::present(v, "author")) d.author = PluginAuthor::fromJson(*author);
    d.homepage = pj::optString(v, "homepage");
    d.repository = pj::optString(v, "repository");
    d.license = pj::optString(v, "license");
    // An absent list and an empty one become the same here, and the writer leaves both out.
    d.keywords = pj::optStringList(v, "keywords").value_or(QStringList{});
    if (const Json *deps = pj::present(v, "dependencies")) {
        if (!deps->is_array()) pj::typeFailure("dependencies", "an array");
        // More lenient than the other fields: a reference that cannot be normalised is skipped,
        // while a "dependencies" value that is no array still throws.
        for (const Json &dep : *deps)
            if (auto ref = normalizeDependencyRef(dep)) d.dependencies.append(*ref);
    }
    d.hooks = pj::optAny(v, "hooks");
    d.commands = pj::optAny(v, "commands");
    d.agents = pj::optAny(v, "agents");
    d.skills = pj::optAny(v, "skills");
    d.outputStyles = pj::optAny(v, "outputStyles");
    if (const Json *channels = pj::present(v, "channels")) {
        if (!channels->is_array()) pj::typeFailure("channels", "an array");
        // Built completely before it is assigned. Unlike keywords, an empty array stays distinct
        // from an absent key and is written back as [].
        QList<PluginManifestChannel> list;
        for (const Json &c : *channels) list.append(PluginManifestChannel::fromJson(c));
        d.channels = list;
    }
    d.mcpServers = pj::optAny(v, "mcpServers");
    d.lspServers = pj::optAny(v, "lspServers");
    d.settings = pj::optObject(v, "settings");
    if (const Json *config = pj::present(v, "userConfig")) d.userConfig = parseUserConfigMap(*config);
}

// Counterpart of readPluginDescription. A field added to one must be added to the other, or it is
// lost when a record is read and written again.
void writePluginDescription(Json &j, const PluginDescription &d) {
    pj::putOpt(j, "version", d.version);
    pj::putOpt(j, "description", d.description);
    if (d.author) j["author"] = d.author->toJson();
    pj::putOpt(j, "homepage", d.homepage);
    pj::putOpt(j, "repository", d.repository);
    pj::putOpt(j, "license", d.license);
    // These two are plain lists without an "absent" state, so emptiness decides whether the key is
    // written.
    if (!d.keywords.isEmpty()) putPluginStringList(j, "keywords", d.keywords);
    if (!d.dependencies.isEmpty()) putPluginStringList(j, "dependencies", d.dependencies);
    pj::putOpt(j, "hooks", d.hooks);
    pj::putOpt(j, "commands", d.commands);
    pj::putOpt(j, "agents", d.agents);
    pj::putOpt(j, "skills", d.skills);
    pj::putOpt(j, "outputStyles", d.outputStyles);
    if (d.channels) {
        Json arr = Json::array();
        for (const auto &c : *d.channels) arr.push_back(c.toJson());
        j["channels"] = std::move(arr);
    }
    pj::putOpt(j, "mcpServers", d.mcpServers);
    pj::putOpt(j, "lspServers", d.lspServers);
    pj::putOpt(j, "settings", d.settings);
    if (d.userConfig) j["userConfig"] = userConfigMapToJson(*d.userConfig);
}

}  // namespace

// ---- authors

PluginAuthor PluginAuthor::fromJson(const Json &value) {
    // The short form sets only the name; email and url stay unset.
    if (value.is_string()) return {fromStd(value.get<std::string>()), std::nullopt, std::nullopt};
    if (!value.is_object()) throw PluginFormatError(QStringLiteral("author must be an object or string"));
    PluginAuthor a;
    const Json *name = pj::present(value, "name");
    if (!name || !name->is_string() || name->get<std::string>().empty())
        throw PluginFormatError(QStringLiteral("Author name cannot be empty"));
    a.name = fromStd(name->get<std::string>());
    a.email = pj::optString(value, "email");
    a.url = pj::optString(value, "url");
    return a;
}

// Writes the object form whichever form was read, so the author "Ann" comes back as {"name":
// "Ann"}.
Json PluginAuthor::toJson() const {
    Json j = Json::object();
    j["name"] = toStd(name);
    pj::putOpt(j, "email", email);
    pj::putOpt(j, "url", url);
    return j;
}

// ---- plugin sources

Json LocalPluginSource::toJson() const { return toStd(path); }
// npm and pip sources have the same keys, so the kind word alone tells them apart when read back.
Json NpmPluginSource::toJson() const { return packageSource("npm", package, version, registry); }
Json PipPluginSource::toJson() const { return packageSource("pip", package, version, registry); }
Json UrlPluginSource::toJson() const {
    Json j = pluginSourceObject("url");
    j["url"] = toStd(url);
    pj::putOpt(j, "ref", ref);
    pj::putOpt(j, "sha", sha);
    return j;
}
// Same optional pair as a url source, but the location is stored under "repo" instead of "url".
Json GithubPluginSource::toJson() const {
    Json j = pluginSourceObject("github");
    j["repo"] = toStd(repo);
    pj::putOpt(j, "ref", ref);
    pj::putOpt(j, "sha", sha);
    return j;
}
// Both "url" and "path" are required on reading, so both are written unconditionally.
Json GitSubdirPluginSource::toJson() const {
    Json j = pluginSourceObject("git-subdir");
    j["url"] = toStd(url);
    j["path"] = toStd(path);
    pj::putOpt(j, "ref", ref);
    pj::putOpt(j, "sha", sha);
    return j;
}

// A bare text is the local form, and LocalPluginSource writes itself back as a bare text.
// "./plugins/a" is accepted, while "plugins/a" and "../a" are refused. An object cannot describe a
// local source, since no kind stands for one.
PluginSource pluginSourceFromJson(const Json &value) {
    if (value.is_string()) {
        const QString path = fromStd(value.get<std::string>());
        if (!path.startsWith(QStringLiteral("./")))
            throw PluginFormatError(QStringLiteral("Relative plugin path must start with \"./\""));
        return LocalPluginSource{path};
    }
    if (!value.is_object()) throw PluginFormatError(QStringLiteral("Plugin source must be a path or object"));
    const QString kind = pluginSourceKindText(value);
    // The fields are filled by position, here and in the branches below. Neighbours such as
    // version and registry have the same type, so reordering the struct would still compile but
    // swap their values. Braced lists are evaluated left to right, so a missing required key is
    // reported before a bad optional one.
    if (kind == u"npm")
        return NpmPluginSource{pj::requiredString(value, "package"), pj::optString(value, "version"),
                               pj::optString(value, "registry")};
    if (kind == u"pip")
        return PipPluginSource{pj::requiredString(value, "package"), pj::optString(value, "version"),
                               pj::optString(value, "registry")};
    if (kind == u"url")
        return UrlPluginSource{pj::requiredString(value, "url"), pj::optString(value, "ref"), pj::optString(value, "sha")};
    if (kind == u"github")
        return GithubPluginSource{pj::requiredString(value, "repo"), pj::optString(value, "ref"),
                                  pj::optString(value, "sha")};
    if (kind == u"git-subdir")
        return GitSubdirPluginSource{pj::requiredString(value, "url"), pj::requiredString(value, "path"),
                                     pj::optString(value, "ref"), pj::optString(value, "sha")};
    // An object without "source" ends here as "Unknown plugin source: null".
    throw PluginFormatError(QStringLiteral("Unknown plugin source: ") + kind);
}

// The lambda is compiled for every alternative, so a type added to PluginSource needs a toJson
// that returns Json.
Json pluginSourceToJson(const PluginSource &source) {
    return std::visit([](const auto &s) { return s.toJson(); }, source);
}

// ---- settings marketplace plugins

SettingsMarketplacePlugin SettingsMarketplacePlugin::fromJson(const Json &value) {
    pj::requireObject(value, "plugins");
    SettingsMarketplacePlugin p;
    p.name = requiredPluginEntryName(value);
    const Json *source = pj::present(value, "source");
    // Relies on typeFailure throwing, because the pointer is dereferenced right after.
    if (!source) pj::typeFailure("source", "a plugin source");
    p.source = pluginSourceFromJson(*source);
    // Tested on the parsed result, so a text without "./" fails earlier with the path error and
    // only a well-formed local path gets this one.
    if (std::holds_alternative<LocalPluginSource>(p.source))
        throw PluginFormatError(QStringLiteral("Plugins in a settings-sourced marketplace must use remote sources"));
    p.description = pj::optString(value, "description");
    p.version = pj::optString(value, "version");
    // Stays unset when absent and is then left out on writing. PluginMarketplaceEntry differs: it
    // turns an absent value into true.
    p.strict = pj::optBool(value, "strict");
    return p;
}

Json SettingsMarketplacePlugin::toJson() const {
    Json j = Json::object();
    j["name"] = toStd(name);
    j["source"] = pluginSourceToJson(source);
    pj::putOpt(j, "description", description);
    pj::putOpt(j, "version", version);
    pj::putOpt(j, "strict", strict);
    return j;
}

// ---- marketplace sources

Json UrlMarketplaceSource::toJson() const {
    Json j = pluginSourceObject("url");
    j["url"] = toStd(url);
    // Set but empty headers are written as {}, unset ones not at all. Should the list hold a name
    // twice, the later value wins, as both assign the same key.
    if (headers) {
        Json h = Json::object();
        for (const auto &[k, v] : *headers) h[toStd(k)] = toStd(v);
        j["headers"] = std::move(h);
    }
    return j;
}
namespace {

// The checkout kinds: where the repository is, then the optional branch, catalogue path and
// sparse paths.
Json checkoutMarketplaceSource(const char *kind, const char *key, const QString &where, const std::optional<QString> &ref,
                               const std::optional<QString> &path, const std::optional<QStringList> &sparsePaths) {
    Json j = oneValueSource(kind, key, where);
    pj::putOpt(j, "ref", ref);
    pj::putOpt(j, "path", path);
    // An empty list is still written, as [], which keeps it apart from an unset one.
    if (sparsePaths) putPluginStringList(j, "sparsePaths", *sparsePaths);
    return j;
}

}  // namespace

// Differs from the git writer below only in the kind word and in naming the location "repo" rather
// than "url".
Json GithubMarketplaceSource::toJson() const {
    return checkoutMarketplaceSource("github", "repo", repo, ref, path, sparsePaths);
}
Json GitMarketplaceSource::toJson() const { return checkoutMarketplaceSource("git", "url", url, ref, path, sparsePaths); }
Json NpmMarketplaceSource::toJson() const { return oneValueSource("npm", "package", package); }
Json ZipMarketplaceSource::toJson() const { return oneValueSource("zip", "url", url); }
Json FileMarketplaceSource::toJson() const { return oneValueSource("file", "path", path); }
Json DirectoryMarketplaceSource::toJson() const { return oneValueSource("directory", "path", path); }
// The kind word is also the key of the value, so the object holds "hostPattern" twice: once as the
// text under "source" and once as a key. The pathPattern writer works the same way.
Json HostPatternMarketplaceSource::toJson() const { return oneValueSource("hostPattern", "hostPattern", hostPattern); }
Json PathPatternMarketplaceSource::toJson() const { return oneValueSource("pathPattern", "pathPattern", pathPattern); }
// "plugins" is written even when empty, while "owner" appears only when set.
Json SettingsMarketplaceSource::toJson() const {
    Json j = pluginSourceObject("settings");
    j["name"] = toStd(name);
    Json arr = Json::array();
    for (const auto &p : plugins) arr.push_back(p.toJson());
    j["plugins"] = std::move(arr);
    if (owner) j["owner"] = owner->toJson();
    return j;
}

// Has no short text form, unlike a plugin source. Some kind words occur in both families with
// different keys: "github" takes "path" and "sparsePaths" here, but "sha" for a plugin. A new kind
// needs a branch here, a struct with toJson and a place in the variant.
MarketplaceSource marketplaceSourceFromJson(const Json &value) {
    if (!value.is_object()) throw PluginFormatError(QStringLiteral("Marketplace source must be an object"));
    const QString kind = pluginSourceKindText(value);
    if (kind == u"url") {
        UrlMarketplaceSource s{pj::requiredString(value, "url"), std::nullopt};
        if (const Json *headers = pj::present(value, "headers")) {
            pj::requireObject(*headers, "headers");
            // A list of pairs keeps the order in which the JSON object yields its items. That
            // order counts when two sources are compared with ==.
            QList<QPair<QString, QString>> list;
            for (const auto &[k, v] : headers->items()) {
                // One value that is not text fails the whole source, not just that header.
                if (!v.is_string()) pj::typeFailure("headers", "an object of strings");
                list.append({fromStd(k), fromStd(v.get<std::string>())});
            }
            s.headers = list;
        }
        return s;
    }
    if (kind == u"github")
        return GithubMarketplaceSource{pj::requiredString(value, "repo"), pj::optString(value, "ref"),
                                       pj::optString(value, "path"), pj::optStringList(value, "sparsePaths")};
    if (kind == u"git")
        return GitMarketplaceSource{pj::requiredString(value, "url"), pj::optString(value, "ref"),
                                    pj::optString(value, "path"), pj::optStringList(value, "sparsePaths")};
    if (kind == u"npm") return NpmMarketplaceSource{pj::requiredString(value, "package")};
    if (kind == u"zip") return ZipMarketplaceSource{pj::requiredString(value, "url")};
    if (kind == u"file") return FileMarketplaceSource{pj::requiredString(value, "path")};
    if (kind == u"directory") return DirectoryMarketplaceSource{pj::requiredString(value, "path")};
    if (kind == u"hostPattern") return HostPatternMarketplaceSource{pj::requiredString(value, "hostPattern")};
    if (kind == u"pathPattern") return PathPatternMarketplaceSource{pj::requiredString(value, "pathPattern")};
    if (kind == u"settings") {
        SettingsMarketplaceSource s;
        s.name = pj::requiredString(value, "name");
        // A missing "plugins" key gives an empty list, which is written back as [].
        if (const Json *plugins = pj::present(value, "plugins")) {
            if (!plugins->is_array()) pj::typeFailure("plugins", "an array");
            for (const Json &p : *plugins) s.plugins.append(SettingsMarketplacePlugin::fromJson(p));
        }
        if (const Json *owner = pj::present(value, "owner")) s.owner = PluginAuthor::fromJson(*owner);
        return s;
    }
    throw PluginFormatError(QStringLiteral("Unknown marketplace source: ") + kind);
}

Json marketplaceSourceToJson(const MarketplaceSource &source) {
    return std::visit([](const auto &s) { return s.toJson(); }, source);
}

// Takes the kind from the written JSON, so no second table of kind words has to be kept in step.
// This needs every alternative to write a text under "source", and it serialises the whole source,
// inline plugins included, to get one word.
QString marketplaceSourceKind(const MarketplaceSource &source) {
    return fromStd(marketplaceSourceToJson(source)["source"].get<std::string>());
}

// ---- manifest and catalogue

PluginManifest PluginManifest::fromJson(const Json &value) {
    pj::requireObject(value, "manifest");
    PluginManifest m;
    m.name = requiredPluginEntryName(value);
    // Called for its exception only; the name is kept as read.
    validatePluginName(m.name);
    readPluginDescription(value, m);
    return m;
}

Json PluginManifest::toJson() const {
    Json j = Json::object();
    j["name"] = toStd(name);
    // The manifest is passed as its PluginDescription base, so the shared fields land beside
    // "name" in the same object, not in a nested one.
    writePluginDescription(j, *this);
    return j;
}

// The entry's own keys are read before the shared ones, so a bad source is reported ahead of, say,
// a bad author.
PluginMarketplaceEntry PluginMarketplaceEntry::fromJson(const Json &value) {
    pj::requireObject(value, "plugins");
    PluginMarketplaceEntry e;
    e.name = requiredPluginEntryName(value);
    validatePluginName(e.name);
    const Json *source = pj::present(value, "source");
    if (!source) pj::typeFailure("source", "a plugin source");
    e.source = pluginSourceFromJson(*source);
    e.category = pj::optString(value, "category");
    // Kept optional, so an empty tag list survives a round trip, which an empty keyword list does
    // not.
    e.tags = pj::optStringList(value, "tags");
    // The default is resolved here, and toJson writes the flag unconditionally: an entry read
    // without "strict" is written with "strict": true.
    e.strict = pj::optBool(value, "strict").value_or(true);
    readPluginDescription(value, e);
    return e;
}

Json PluginMarketplaceEntry::toJson() const {
    Json j = Json::object();
    j["name"] = toStd(name);
    j["source"] = pluginSourceToJson(source);
    pj::putOpt(j, "category", category);
    if (tags) putPluginStringList(j, "tags", *tags);
    j["strict"] = strict;
    writePluginDescription(j, *this);
    return j;
}

PluginMarketplaceMetadata PluginMarketplaceMetadata::fromJson(const Json &value) {
    pj::requireObject(value, "metadata");
    // Filled by position, so this order must match the fields of PluginMarketplaceMetadata. All
    // three are optional texts, and a mix-up would compile.
    return {pj::optString(value, "pluginRoot"), pj::optString(value, "version"), pj::optString(value, "description")};
}

// With no field set this gives {}, and a marketplace whose metadata is present but empty writes
// exactly that.
Json PluginMarketplaceMetadata::toJson() const {
    Json j = Json::object();
    pj::putOpt(j, "pluginRoot", pluginRoot);
    pj::putOpt(j, "version", version);
    pj::putOpt(j, "description", description);
    return j;
}

PluginMarketplace PluginMarketplace::fromJson(const Json &value) {
    pj::requireObject(value, "marketplace");
    PluginMarketplace m;
    const Json *name = pj::present(value, "name");
    // Checks only that the name is a text; its content is left to validateMarketplaceName below.
    if (!name || !name->is_string()) throw PluginFormatError(QStringLiteral("Marketplace must have a name"));
    m.name = fromStd(name->get<std::string>());
    validateMarketplaceName(m.name);
    const Json *owner = pj::present(value, "owner");
    if (!owner) pj::typeFailure("owner", "an author");
    m.owner = PluginAuthor::fromJson(*owner);
    if (const Json *plugins = pj::present(value, "plugins")) {
        if (!plugins->is_array()) pj::typeFailure("plugins", "an array");
        // One bad entry throws and the whole catalogue is refused. Entries keep their order, and
        // two with the same name both stay in the list.
        for (const Json &entry : *plugins) m.plugins.append(PluginMarketplaceEntry::fromJson(entry));
    }
    // Left unset when absent, so callers can tell "not stated" from an explicit false.
    m.forceRemoveDeletedPlugins = pj::optBool(value, "forceRemoveDeletedPlugins");
    if (const Json *metadata = pj::present(value, "metadata")) m.metadata = PluginMarketplaceMetadata::fromJson(*metadata);
    m.allowCrossMarketplaceDependenciesOn = pj::optStringList(value, "allowCrossMarketplaceDependenciesOn");
    return m;
}

// Name, owner and plugins are always written, with [] for a catalogue without plugins. The
// remaining keys appear only when set, and for the dependency allowance an empty list counts as
// set.
Json PluginMarketplace::toJson() const {
    Json j = Json::object();
    j["name"] = toStd(name);
    j["owner"] = owner.toJson();
    Json arr = Json::array();
    for (const auto &e : plugins) arr.push_back(e.toJson());
    j["plugins"] = std::move(arr);
    pj::putOpt(j, "forceRemoveDeletedPlugins", forceRemoveDeletedPlugins);
    if (metadata) j["metadata"] = metadata->toJson();
    if (allowCrossMarketplaceDependenciesOn) putPluginStringList(j, "allowCrossMarketplaceDependenciesOn", *allowCrossMarketplaceDependenciesOn);
    return j;
}

}  // namespace tl
