/*
 * Translates option schemas and channels between manifest JSON and structs, and checks entered
 * values against such a schema. Parsing is strict and throws at the first fault, so a map that was
 * parsed holds only known types, non-empty titles and numeric bounds. Validation relies on this
 * when it reads the bounds as numbers. In contrast it does not throw for a bad value but collects
 * messages, using the same text form for bounds that the value formatter offers to others.
 */
#include "plugin_system/plugin_user_config.h"

#include <QRegularExpression>

#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_json_read.h"

namespace tl {
namespace {

namespace pj = plugin_json;

// The number is copied as JSON and not converted to double, so that 5 is written back as 5 and not
// as 5.0. Building it in place passes the value straight to the Json constructor.
std::optional<Json> optUserConfigNumber(const Json &object, const char *key) {
    const Json *v = pj::present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) pj::typeFailure(key, "a number");
    return std::optional<Json>(std::in_place, *v);
}

// A missing key, a value that is not a string and an empty string all give the same "is required"
// error.
QString requiredOptionText(const Json &object, const char *key) {
    const Json *v = pj::present(object, key);
    if (!v || !v->is_string() || v->get<std::string>().empty())
        throw PluginFormatError(QStringLiteral("userConfig option \"%1\" is required").arg(QLatin1String(key)));
    return fromStd(v->get<std::string>());
}

// Only null and the empty string count as empty besides an absent value. False and 0 are real
// answers, so a required boolean set to false is accepted.
bool isEmptyConfigValue(const Json *v) { return !v || v->is_null() || (v->is_string() && v->get<std::string>().empty()); }

}  // namespace

QString pluginUserConfigTypeName(PluginUserConfigType type) {
    switch (type) {
    case PluginUserConfigType::string: return QStringLiteral("string");
    case PluginUserConfigType::number: return QStringLiteral("number");
    case PluginUserConfigType::boolean: return QStringLiteral("boolean");
    case PluginUserConfigType::directory: return QStringLiteral("directory");
    case PluginUserConfigType::file: return QStringLiteral("file");
    }
    // Reached only if the enum holds a value outside its enumerators.
    return QStringLiteral("string");
}

PluginUserConfigOption PluginUserConfigOption::fromJson(const Json &object) {
    pj::requireObject(object, "userConfig option");
    PluginUserConfigOption o;
    const auto typeIt = object.find("type");
    bool known = false;
    if (typeIt != object.end() && typeIt->is_string()) {
        const QString name = fromStd(typeIt->get<std::string>());
        // Matching against the names that toJson writes keeps reading and writing in step. The
        // comparison is case-sensitive, so "String" is unknown. A new type must be added to this
        // list as well as to the switch above, or manifests using it are refused.
        for (auto t : {PluginUserConfigType::string, PluginUserConfigType::number, PluginUserConfigType::boolean,
                       PluginUserConfigType::directory, PluginUserConfigType::file}) {
            if (pluginUserConfigTypeName(t) == name) {
                o.type = t;
                known = true;
            }
        }
    }
    if (!known) {
        // The message shows what was found: "null" for a missing key, a string as it is, and other
        // kinds as JSON, such as 5 for the number 5.
        const QString given = typeIt == object.end() ? QStringLiteral("null")
                              : typeIt->is_string()  ? fromStd(typeIt->get<std::string>())
                                                     : fromStd(typeIt->dump());
        throw PluginFormatError(QStringLiteral("Unknown userConfig type: ") + given);
    }
    o.title = requiredOptionText(object, "title");
    o.description = requiredOptionText(object, "description");
    o.required = pj::optBool(object, "required");
    o.defaultValue = pj::optAny(object, "default");
    o.multiple = pj::optBool(object, "multiple");
    o.sensitive = pj::optBool(object, "sensitive");
    o.min = optUserConfigNumber(object, "min");
    o.max = optUserConfigNumber(object, "max");
    return o;
}

// Json keeps insertion order, so the order of these statements is the order of keys in the output.
Json PluginUserConfigOption::toJson() const {
    Json j = Json::object();
    j["type"] = toStd(pluginUserConfigTypeName(type));
    j["title"] = toStd(title);
    j["description"] = toStd(description);
    pj::putOpt(j, "required", required);
    pj::putOpt(j, "default", defaultValue);
    pj::putOpt(j, "multiple", multiple);
    pj::putOpt(j, "sensitive", sensitive);
    pj::putOpt(j, "min", min);
    pj::putOpt(j, "max", max);
    return j;
}

std::optional<PluginUserConfigMap> parseUserConfigMap(const Json &value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) throw PluginFormatError(QStringLiteral("userConfig must be an object"));
    // Compiled once and shared by later calls. "api_key" and "_x1" pass, while "2fa" and "api-key"
    // are refused.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    PluginUserConfigMap map;
    for (const auto &[key, option] : value.items()) {
        const QString k = fromStd(key);
        if (!identifier.match(k).hasMatch())
            throw PluginFormatError(QStringLiteral("Option key \"") + k +
                                    QStringLiteral("\" must be a valid identifier (letters, digits, underscore; no leading digit)"));
        // Checked here, ahead of fromJson, so that the error is raised with this option's own key.
        if (!option.is_object()) pj::typeFailure(key.c_str(), "an object");
        map.append({k, PluginUserConfigOption::fromJson(option)});
    }
    return map;
}

Json userConfigMapToJson(const PluginUserConfigMap &options) {
    Json j = Json::object();
    for (const auto &[k, o] : options) j[toStd(k)] = o.toJson();
    return j;
}

// The pointer refers into the given map: it is valid only while that map lives and is not changed.
// Null means that no option has the key.
const PluginUserConfigOption *findUserConfigOption(const PluginUserConfigMap &options, const QString &key) {
    for (const auto &entry : options)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

PluginManifestChannel PluginManifestChannel::fromJson(const Json &object) {
    pj::requireObject(object, "channel");
    PluginManifestChannel c;
    const Json *server = pj::present(object, "server");
    if (!server || !server->is_string() || server->get<std::string>().empty())
        throw PluginFormatError(QStringLiteral("channel \"server\" must be a non-empty string"));
    c.server = fromStd(server->get<std::string>());
    c.displayName = pj::optString(object, "displayName");
    if (const Json *config = pj::present(object, "userConfig")) c.userConfig = parseUserConfigMap(*config);
    return c;
}

Json PluginManifestChannel::toJson() const {
    Json j = Json::object();
    j["server"] = toStd(server);
    pj::putOpt(j, "displayName", displayName);
    // An empty map is still written, as {}, so it reads back as an empty map and stays distinct
    // from an absent one.
    if (userConfig) j["userConfig"] = userConfigMapToJson(*userConfig);
    return j;
}

QString userConfigValueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_number_integer()) return fromStd(value.dump());
    if (value.is_number_float()) {
        // The shortest round-trip form; an integral value keeps one fractional digit ("2.0").
        return fromStd(value.dump());
    }
    if (value.is_array()) {
        QStringList parts;
        // Elements go through the same function, so strings inside a list have no quotes: ["a", 1,
        // true] becomes "[a, 1, true]", and nested lists keep their own brackets.
        for (const Json &e : value) parts.append(userConfigValueText(e));
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    // Null and objects remain, and are given as compact JSON.
    return fromStd(value.dump());
}

// The loop runs over the options, not the values, so an entered key that no option declares is
// ignored. Each option is checked on its own, so one call can report faults in several of them.
UserConfigValidation validateUserConfig(const Json &values, const PluginUserConfigMap &options) {
    UserConfigValidation result;
    for (const auto &[key, option] : options) {
        const Json *v = pj::present(values, toStd(key).c_str());
        const QString &title = option.title;
        if (option.required.value_or(false) && isEmptyConfigValue(v)) {
            result.errors.append(title + QStringLiteral(" is required but not provided"));
            continue;
        }
        // An optional value left empty is accepted whatever the type; without this, "" for a
        // number option would be reported as not a number.
        if (isEmptyConfigValue(v)) continue;
        switch (option.type) {
        case PluginUserConfigType::string:
            if (v->is_array()) {
                // A list is allowed only when the option says multiple, but a single string is
                // accepted in both cases.
                if (!option.multiple.value_or(false)) {
                    result.errors.append(title + QStringLiteral(" must be a string, not an array"));
                } else {
                    for (const Json &e : *v) {
                        if (!e.is_string()) {
                            result.errors.append(title + QStringLiteral(" must be an array of strings"));
                            // Leaves only the element loop, so a list with several wrong elements
                            // is reported once.
                            break;
                        }
                    }
                }
            } else if (!v->is_string()) {
                result.errors.append(title + QStringLiteral(" must be a string"));
            }
            break;
        case PluginUserConfigType::number:
            if (!v->is_number()) {
                result.errors.append(title + QStringLiteral(" must be a number"));
                // Keeps the bound comparisons below from converting something that is not a
                // number.
                break;
            }
            // Both bounds are inclusive. With min 1 and max 10, 10 passes and 10.5 gives "must be
            // at most 10".
            if (option.min && v->get<double>() < option.min->get<double>())
                result.errors.append(title + QStringLiteral(" must be at least ") + userConfigValueText(*option.min));
            if (option.max && v->get<double>() > option.max->get<double>())
                result.errors.append(title + QStringLiteral(" must be at most ") + userConfigValueText(*option.max));
            break;
        case PluginUserConfigType::boolean:
            if (!v->is_boolean()) result.errors.append(title + QStringLiteral(" must be a boolean"));
            break;
        case PluginUserConfigType::directory:
        case PluginUserConfigType::file:
            // Only the JSON kind is checked; whether the path exists is not looked at.
            if (!v->is_string()) result.errors.append(title + QStringLiteral(" must be a path string"));
            break;
        }
    }
    return result;
}

}  // namespace tl
