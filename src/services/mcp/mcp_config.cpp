/*
 * Converts MCP server records between JSON and structs, keeps named servers in ordered lists, and
 * fills environment references into text. Reading is strict about JSON kinds and throws
 * McpConfigFormatError, so a caller can reject one entry and go on with the next. Writing leaves
 * out unset and empty members, and reading turns their absence back into the same defaults, which
 * makes the two directions match. The scope is not part of the JSON: the reader is told it by the
 * caller.
 */
#include "services/mcp/mcp_config.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

#include <cmath>

namespace tl {

// These names are what toJson() writes as "type", so they must match the texts
// McpServerConfig::fromJson() compares with. The return after the switch covers a value outside
// the enum.
QString mcpTransportName(McpTransport transport) {
    switch (transport) {
    case McpTransport::stdio: return QStringLiteral("stdio");
    case McpTransport::sse: return QStringLiteral("sse");
    case McpTransport::http: return QStringLiteral("http");
    case McpTransport::ws: return QStringLiteral("ws");
    }
    return {};
}

QString configScopeName(ConfigScope scope) {
    switch (scope) {
    case ConfigScope::user: return QStringLiteral("user");
    case ConfigScope::project: return QStringLiteral("project");
    case ConfigScope::local: return QStringLiteral("local");
    case ConfigScope::enterprise: return QStringLiteral("enterprise");
    case ConfigScope::dynamic: return QStringLiteral("dynamic");
    }
    return {};
}

// Built on the plain name, so project gives "ConfigScope.project".
QString configScopeText(ConfigScope scope) { return QStringLiteral("ConfigScope.") + configScopeName(scope); }

namespace {

// Throws the config error type, which the loader catches for each entry to skip just that one.
[[noreturn]] void mcpcfgWrongKind(const char *member, const char *expected) {
    throw McpConfigFormatError(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(member), QLatin1String(expected)));
}

// Null means the same as absent. An empty string is kept as a value, so a url of "" counts as set.
std::optional<QString> mcpcfgOptString(const Json &json, const char *member) {
    const auto it = json.find(member);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) mcpcfgWrongKind(member, "a string");
    return fromStd(it->get<std::string>());
}

// Fractions are cut towards zero instead of being refused: 8080.9 gives 8080 and -1.5 gives -1. A
// number written as a text, such as "8080", throws.
std::optional<qint64> mcpcfgOptInteger(const Json &json, const char *member) {
    const auto it = json.find(member);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_float()) return static_cast<qint64>(std::trunc(it->get<double>()));
    mcpcfgWrongKind(member, "a number");
}

// One value that is not a string rejects the whole map, and with it the server entry. Names come
// from the keys of a JSON object, which keeps them unique as McpStringMap requires.
McpStringMap mcpcfgStringMap(const Json &json, const char *member) {
    McpStringMap out;
    const auto it = json.find(member);
    if (it == json.end() || it->is_null()) return out;
    if (!it->is_object()) mcpcfgWrongKind(member, "an object of strings");
    for (auto e = it->begin(); e != it->end(); ++e) {
        if (!e.value().is_string()) mcpcfgWrongKind(member, "an object of strings");
        out.emplace_back(fromStd(e.key()), fromStd(e.value().get<std::string>()));
    }
    return out;
}

Json mcpcfgMapJson(const McpStringMap &map) {
    Json out = Json::object();
    for (const auto &[k, v] : map) out[toStd(k)] = toStd(v);
    return out;
}

}  // namespace

// With nothing set this gives {}, which reads back as a present but empty OAuth configuration,
// distinct from none.
Json McpOAuthConfig::toJson() const {
    Json out = Json::object();
    if (clientId) out["clientId"] = toStd(*clientId);
    if (callbackPort) out["callbackPort"] = *callbackPort;
    if (authServerMetadataUrl) out["authServerMetadataUrl"] = toStd(*authServerMetadataUrl);
    return out;
}

McpOAuthConfig McpOAuthConfig::fromJson(const Json &json) {
    McpOAuthConfig out;
    out.clientId = mcpcfgOptString(json, "clientId");
    out.callbackPort = mcpcfgOptInteger(json, "callbackPort");
    out.authServerMetadataUrl = mcpcfgOptString(json, "authServerMetadataUrl");
    return out;
}

McpServerConfig McpServerConfig::copyWith(bool disabledValue) const {
    McpServerConfig copy = *this;
    copy.disabled = disabledValue;
    return copy;
}

// A new field has to be added both here and in fromJson(); otherwise it is lost when the loader
// rewrites a file from these structs. scope is left out because the file an entry is in determines
// it.
Json McpServerConfig::toJson() const {
    Json out = Json::object();
    // The type is written even for stdio, so an entry that omitted it gains "type": "stdio" when
    // it is written back.
    out["type"] = toStd(mcpTransportName(transport));
    if (command) out["command"] = toStd(*command);
    if (!args.isEmpty()) out["args"] = args;
    if (!env.empty()) out["env"] = mcpcfgMapJson(env);
    if (url) out["url"] = toStd(*url);
    if (!headers.empty()) out["headers"] = mcpcfgMapJson(headers);
    if (headersHelper) out["headersHelper"] = toStd(*headersHelper);
    if (oauth) out["oauth"] = oauth->toJson();
    if (timeoutMs) out["timeoutMs"] = *timeoutMs;
    // Written only when true; enabling a server therefore removes the member.
    if (disabled) out["disabled"] = true;
    return out;
}

// Checks kinds, not completeness: a stdio entry without a command or an http entry without a url
// is read without an error.
McpServerConfig McpServerConfig::fromJson(const Json &json, ConfigScope scope) {
    if (!json.is_object()) throw McpConfigFormatError(QStringLiteral("server entry must be an object"));
    McpServerConfig out;
    out.scope = scope;
    const auto type = mcpcfgOptString(json, "type");
    // A missing or null type means stdio. The comparison is exact, so "HTTP" is an unknown
    // transport.
    if (!type || *type == QLatin1String("stdio")) out.transport = McpTransport::stdio;
    else if (*type == QLatin1String("sse")) out.transport = McpTransport::sse;
    else if (*type == QLatin1String("http")) out.transport = McpTransport::http;
    else if (*type == QLatin1String("ws")) out.transport = McpTransport::ws;
    else throw McpConfigFormatError(QStringLiteral("Unknown MCP transport: ") + *type);
    out.command = mcpcfgOptString(json, "command");
    if (const auto it = json.find("args"); it != json.end() && !it->is_null()) {
        if (!it->is_array()) mcpcfgWrongKind("args", "an array of strings");
        for (const auto &a : *it) {
            if (!a.is_string()) mcpcfgWrongKind("args", "an array of strings");
            out.args.push_back(fromStd(a.get<std::string>()));
        }
    }
    out.env = mcpcfgStringMap(json, "env");
    out.url = mcpcfgOptString(json, "url");
    out.headers = mcpcfgStringMap(json, "headers");
    out.headersHelper = mcpcfgOptString(json, "headersHelper");
    // Unlike the other members, an oauth value that is not an object is ignored; a wrong kind
    // inside the object still throws.
    if (const auto it = json.find("oauth"); it != json.end() && it->is_object()) out.oauth = McpOAuthConfig::fromJson(*it);
    out.timeoutMs = mcpcfgOptInteger(json, "timeoutMs");
    if (const auto it = json.find("disabled"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean()) mcpcfgWrongKind("disabled", "a boolean");
        out.disabled = it->get<bool>();
    }
    return out;
}

// Keeping the place matters when scopes are merged: a server that overrides another takes over its
// position. The linear search also keeps names unique as long as entries are added through here.
void putServer(McpServerMap &map, const QString &name, const McpServerConfig &config) {
    for (auto &entry : map) {
        if (entry.first == name) {
            entry.second = config;
            return;
        }
    }
    map.emplace_back(name, config);
}

// Returns nullptr for an unknown name. The pointer leads into the map, so it is valid only until
// the map is changed or destroyed.
const McpServerConfig *findServer(const McpServerMap &map, const QString &name) {
    for (const auto &entry : map)
        if (entry.first == name) return &entry.second;
    return nullptr;
}

ExpandResult expandEnvVarsInString(const QString &text, const std::optional<QMap<QString, QString>> &overrides) {
    // The name needs at least one character, so "${}" is plain text. The reference ends at the
    // first closing brace, so a default cannot contain one.
    static const QRegularExpression pattern(QStringLiteral("\\$\\{([^}]+)\\}"));
    // The system environment is read only when no overrides are given; overrides replace it
    // entirely and do not fall back to it.
    const QProcessEnvironment processEnv = overrides ? QProcessEnvironment() : QProcessEnvironment::systemEnvironment();
    auto lookup = [&](const QString &name) -> std::optional<QString> {
        if (overrides) {
            const auto it = overrides->constFind(name);
            if (it == overrides->constEnd()) return std::nullopt;
            return *it;
        }
        if (!processEnv.contains(name)) return std::nullopt;
        return processEnv.value(name);
    };
    ExpandResult result;
    // End of the last reference handled; text from here to the next match is copied unchanged.
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        result.value += text.mid(last, match.capturedStart() - last);
        last = match.capturedEnd();
        const QString inner = match.captured(1);
        // The first ":-" separates name and default, so "A:-x:-y" has the name A and the default
        // "x:-y".
        const qsizetype split = inner.indexOf(QStringLiteral(":-"));
        const QString name = split < 0 ? inner : inner.left(split);
        // A variable that is set but empty counts as found: its empty value is used and the
        // default is not.
        if (const auto value = lookup(name)) {
            result.value += *value;
        } else if (split >= 0) {
            result.value += inner.mid(split + 2);
        } else {
            // A name is added once per reference, so one used twice is listed twice.
            result.missing.push_back(name);
            result.value += match.captured(0);
        }
    }
    // Copies what follows the last reference, or the whole text when there was none.
    result.value += text.mid(last);
    return result;
}

}  // namespace tl
