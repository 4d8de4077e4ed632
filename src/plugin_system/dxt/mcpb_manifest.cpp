/*
 * Reads a bundle manifest into a checked structure and turns it into the start configuration of a
 * stdio server. Parsing refuses missing or wrongly typed required fields with McpbError, but lets
 * a manifest without a launch configuration through; that becomes an error when the server
 * configuration is built. Building picks the override for the running platform, merges it over the
 * base, and only then replaces the placeholders, so text from an override is substituted like text
 * from the base.
 */
#include "plugin_system/dxt/mcpb_manifest.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

#include "utils/host_platform.h"
#include "utils/json_parse.h"

namespace tl {
namespace {

[[noreturn]] void mcpbInvalid(const QString &what) { throw McpbError(QStringLiteral("Invalid manifest: ") + what); }

[[noreturn]] void mcpbTypeFailure(const QString &key, const char *expected) {
    mcpbInvalid(key + QStringLiteral(" must be ") + QLatin1String(expected));
}

// An absent key, a null value and a parent that is no object all give a null pointer, so callers
// treat them alike. The pointer leads into `object` and is valid only while that lives unchanged.
const Json *mcpbMember(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

QString mcpbRequiredText(const Json &object, const char *key, const QString &label, bool mayBeEmpty) {
    const Json *v = mcpbMember(object, key);
    // A missing key, a wrong type and a forbidden empty text share one message; `mayBeEmpty`
    // relaxes only the last.
    if (!v || !v->is_string() || (!mayBeEmpty && v->get<std::string>().empty())) mcpbInvalid(label + QStringLiteral(" is required"));
    return fromStd(v->get<std::string>());
}

void mcpbOptionalText(const Json &object, const char *key, const QString &label) {
    const Json *v = mcpbMember(object, key);
    if (v && !v->is_string()) mcpbTypeFailure(label, "a string");
}

/// A value in its text form: strings as they are, everything else as the option values print.
QString mcpbValueText(const Json &value) { return userConfigValueText(value); }

// Absent and empty stay apart: an override with "" replaces the base command, while one without
// the key leaves it.
std::optional<QString> mcpbOptCommand(const Json &object, const QString &label) {
    const Json *v = mcpbMember(object, "command");
    if (!v) return std::nullopt;
    if (!v->is_string()) mcpbTypeFailure(label + QStringLiteral(".command"), "a string");
    return fromStd(v->get<std::string>());
}

std::optional<QStringList> mcpbOptArgs(const Json &object, const QString &label) {
    const Json *v = mcpbMember(object, "args");
    if (!v) return std::nullopt;
    if (!v->is_array()) mcpbTypeFailure(label + QStringLiteral(".args"), "a list");
    QStringList out;
    for (const Json &element : *v) out << mcpbValueText(element);
    return out;
}

std::optional<McpStringMap> mcpbOptEnv(const Json &object, const QString &label) {
    const Json *v = mcpbMember(object, "env");
    if (!v) return std::nullopt;
    if (!v->is_object()) mcpbTypeFailure(label + QStringLiteral(".env"), "an object");
    McpStringMap out;
    for (const auto &[key, value] : v->items()) out.emplace_back(fromStd(key), mcpbValueText(value));
    return out;
}

McpbMcpConfig readMcpbMcpConfig(const Json &object) {
    const QString label = QStringLiteral("server.mcp_config");
    McpbMcpConfig c;
    c.command = mcpbOptCommand(object, label);
    c.args = mcpbOptArgs(object, label).value_or(QStringList());
    c.env = mcpbOptEnv(object, label).value_or(McpStringMap());
    if (const Json *overrides = mcpbMember(object, "platform_overrides")) {
        if (!overrides->is_object()) mcpbTypeFailure(label + QStringLiteral(".platform_overrides"), "an object");
        for (const auto &[platform, value] : overrides->items()) {
            const QString overrideLabel = label + QStringLiteral(".platform_overrides.") + fromStd(platform);
            // A null override is refused here, whereas a null command, args or env inside it
            // counts as absent.
            if (!value.is_object()) mcpbTypeFailure(overrideLabel, "an object");
            McpbPlatformOverride o;
            o.command = mcpbOptCommand(value, overrideLabel);
            o.args = mcpbOptArgs(value, overrideLabel);
            o.env = mcpbOptEnv(value, overrideLabel);
            c.platformOverrides.append({fromStd(platform), std::move(o)});
        }
    }
    return c;
}

const QRegularExpression &mcpbUserConfigReference() {
    // Captures everything up to the first closing brace: "${user_config.api_key}" gives "api_key".
    // At least one character is required, so "${user_config.}" is plain text.
    static const QRegularExpression re(QStringLiteral("\\$\\{user_config\\.([^}]+)\\}"));
    return re;
}

const Json *mcpbStoredValue(const Json &values, const QString &key) {
    if (!values.is_object()) return nullptr;
    const auto it = values.find(toStd(key));
    if (it == values.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

McpbManifest parseAndValidateManifestFromBytes(const QByteArray &bytes) {
    // Stateless makes a multi-byte sequence cut off at the end an error instead of something to
    // resume later. The decoding happens when the result becomes a QString, so hasError() must be
    // asked after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw McpbError(QStringLiteral("Invalid manifest: manifest.json is not valid UTF-8"));
    return parseAndValidateManifestFromText(text);
}

McpbManifest parseAndValidateManifestFromText(const QString &text) {
    Json root;
    try {
        root = parseJsonOrThrow(text);
    } catch (const JsonParseError &e) {
        throw McpbError(QStringLiteral("Invalid JSON in manifest.json: ") + QString::fromUtf8(e.what()));
    }
    if (!root.is_object()) mcpbInvalid(QStringLiteral("not a JSON object"));

    McpbManifest m;
    mcpbRequiredText(root, "manifest_version", QStringLiteral("manifest_version"), false);
    m.name = mcpbRequiredText(root, "name", QStringLiteral("name"), false);
    mcpbRequiredText(root, "version", QStringLiteral("version"), false);
    mcpbRequiredText(root, "description", QStringLiteral("description"), true);
    const Json *author = mcpbMember(root, "author");
    if (!author || !author->is_object()) mcpbInvalid(QStringLiteral("author is required"));
    const Json *server = mcpbMember(root, "server");
    if (!server || !server->is_object()) mcpbInvalid(QStringLiteral("server is required"));
    mcpbRequiredText(*author, "name", QStringLiteral("author.name"), false);
    mcpbOptionalText(*author, "email", QStringLiteral("author.email"));
    mcpbOptionalText(*author, "url", QStringLiteral("author.url"));
    mcpbRequiredText(*server, "type", QStringLiteral("server.type"), false);
    mcpbOptionalText(*server, "entry_point", QStringLiteral("server.entry_point"));
    // A config that is absent or no object leaves the member unset without an error here;
    // getMcpConfigForManifest then throws.
    if (const Json *config = mcpbMember(*server, "mcp_config"); config && config->is_object())
        m.server.mcpConfig = readMcpbMcpConfig(*config);
    if (const Json *userConfig = mcpbMember(root, "user_config")) m.userConfig = parseUserConfigMap(*userConfig);
    return m;
}

McpbSystemDirectories getSystemDirectories() {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE");
    const QString sep = HostPlatform::separator();
    // Without a home folder the entries stay in the list with empty text, and substitute() leaves
    // their placeholders alone. With home "/home/u" and separator "/", "Desktop" gives
    // "/home/u/Desktop".
    const auto under = [&](const char *name) { return home.isEmpty() ? QString() : home + sep + QLatin1String(name); };
    return {{QStringLiteral("HOME"), home},
            {QStringLiteral("DESKTOP"), under("Desktop")},
            {QStringLiteral("DOCUMENTS"), under("Documents")},
            {QStringLiteral("DOWNLOADS"), under("Downloads")}};
}

// The result is compared with the keys of platform_overrides, so it must use their spelling: an
// entry "darwin" applies on macOS.
QString mcpbPlatformName() {
    switch (HostPlatform::kind()) {
    case HostPlatform::Kind::Windows: return QStringLiteral("win32");
    case HostPlatform::Kind::MacOS: return QStringLiteral("darwin");
    case HostPlatform::Kind::Linux: break;
    }
    return QStringLiteral("linux");
}

McpbSubstitution::McpbSubstitution(QString folder, McpbSystemDirectories directories, Json values)
    : _folder(std::move(folder)), _directories(std::move(directories)), _values(std::move(values)) {}

QString McpbSubstitution::substitute(const QString &text) const {
    QString out = text;
    out.replace(QStringLiteral("${__dirname}"), _folder);
    out.replace(QStringLiteral("${pathSeparator}"), QStringLiteral("/"));
    out.replace(QStringLiteral("${/}"), QStringLiteral("/"));
    for (const auto &[key, directory] : _directories)
        if (!directory.isEmpty()) out.replace(QStringLiteral("${") + key + u'}', directory);
    // User values come in a second pass and go straight into `result`, which is not searched
    // again: a stored value "${HOME}" stays literal. `last` is the end of the previous match; in
    // "a${user_config.k}b" with k = "X" it becomes 17, so "a", "X" and the rest from 17 give
    // "aXb".
    QString result;
    qsizetype last = 0;
    auto it = mcpbUserConfigReference().globalMatch(out);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        result += QStringView(out).mid(last, m.capturedStart() - last);
        if (const Json *v = mcpbStoredValue(_values, m.captured(1))) {
            if (v->is_array()) {
                // Inside a text a list becomes one string, ["a","b"] giving "a,b"; an argument
                // that is nothing but the reference is split in substituteArg instead.
                QStringList parts;
                for (const Json &e : *v) parts << userConfigValueText(e);
                result += parts.join(u',');
            } else {
                result += userConfigValueText(*v);
            }
        } else {
            result += m.captured(0);
        }
        last = m.capturedEnd();
    }
    result += QStringView(out).mid(last);
    return result;
}

QStringList McpbSubstitution::substituteArg(const QString &argument) const {
    const QRegularExpressionMatch whole = mcpbUserConfigReference().match(argument);
    // Only a reference that fills the whole argument is expanded: with dirs = ["/a","/b"],
    // "${user_config.dirs}" gives two arguments, but "--d=${user_config.dirs}" gives the single
    // "--d=/a,/b". An empty list removes the argument altogether.
    if (whole.hasMatch() && whole.capturedStart() == 0 && whole.capturedLength() == argument.size()) {
        if (const Json *v = mcpbStoredValue(_values, whole.captured(1)); v && v->is_array()) {
            QStringList out;
            for (const Json &e : *v) out << userConfigValueText(e);
            return out;
        }
    }
    return {substitute(argument)};
}

McpServerConfig getMcpConfigForManifest(const QString &extractionFolder, const McpbManifest &manifest,
                                        const McpbSystemDirectories &directories, const Json &values) {
    const QString failure = QStringLiteral("Failed to generate MCP server configuration from manifest \"") + manifest.name + u'"';
    if (!manifest.server.mcpConfig) throw McpbError(failure);
    const McpbMcpConfig &base = *manifest.server.mcpConfig;
    const McpbPlatformOverride *override = nullptr;
    const QString platform = mcpbPlatformName();
    for (const auto &[name, o] : base.platformOverrides)
        if (name == platform) {
            override = &o;
            break;
        }
    // Command and args are replaced as a whole when the override has them, even by empty ones; env
    // is merged key by key. Base A=1, B=2 with override B=3, C=4 gives A=1, B=3, C=4, and working
    // on a copy keeps the manifest unchanged.
    std::optional<QString> command = override && override->command ? override->command : base.command;
    const QStringList args = override && override->args ? *override->args : base.args;
    McpStringMap env = base.env;
    if (override && override->env)
        for (const auto &[key, value] : *override->env) {
            auto it = std::find_if(env.begin(), env.end(), [&](const auto &e) { return e.first == key; });
            if (it != env.end()) it->second = value;
            else env.emplace_back(key, value);
        }
    // Comes after the merge, so an override can supply a command the base lacks, and an empty one
    // in the override fails here.
    if (!command || command->isEmpty()) throw McpbError(failure + QStringLiteral(": no command"));

    // Values that are no object count as none, so user_config references stay unreplaced.
    const McpbSubstitution substitution(extractionFolder, directories, values.is_object() ? values : Json::object());
    McpServerConfig config;
    config.transport = McpTransport::stdio;
    config.scope = ConfigScope::dynamic;
    config.command = substitution.substitute(*command);
    for (const QString &arg : args) config.args << substitution.substituteArg(arg);
    // Only the values are substituted; the variable names are used as written. The move below has
    // to wait for this loop.
    for (auto &[key, value] : env) value = substitution.substitute(value);
    config.env = std::move(env);
    return config;
}

}  // namespace tl
