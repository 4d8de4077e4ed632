/*
 * Turns the options a plugin declares into an editable form, and the entered form back into stored
 * JSON. A request names the plugin or one of its channels and crosses to QML as a variant map with
 * JSON text inside. setup loads the stored values into two maps, texts and booleans, which the
 * edit methods change, fields shows and collect reads. save validates what collect returns, adds
 * the stored values of options that were not shown, and hands the result to a coroutine that
 * outlives the dialog if need be. A separate function works out which requests a newly installed
 * plugin raises.
 */
#include "app/settings/plugin_options_dialog.h"

#include <QFileInfo>
#include <QPointer>

#include <cmath>
#include <stdexcept>

#include "app/guarded_launcher.h"
#include "app/settings/plugin_page_access.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "plugin_system/plugin_options_settings.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_secrets_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/log.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// Counterpart of optionMapText: text that is empty, is not JSON or does not describe an option map
// gives an empty map, so a bad request from QML opens a dialog without fields instead of throwing.
PluginUserConfigMap optionMapFromText(const QString &text) {
    if (text.isEmpty()) return {};
    try {
        return parseUserConfigMap(parseJsonOrThrow(text)).value_or(PluginUserConfigMap());
    } catch (const std::exception &) {
        return {};
    }
}

QString optionMapText(const PluginUserConfigMap &map) {
    if (map.isEmpty()) return {};
    return fromStd(userConfigMapToJson(map).dump());
}

std::optional<Json> parsedOptionNumber(const QString &text) {
    bool ok = false;
    const qlonglong integer = text.toLongLong(&ok);
    if (ok) return Json(integer);
    const double real = text.toDouble(&ok);
    if (ok && std::isfinite(real)) return Json(real);
    return std::nullopt;
}

}  // namespace

// The option maps travel as JSON text, and a missing server becomes an empty string, which
// setupFromRequest reads back as no server.
QVariantMap PluginOptionsRequest::toVariant() const {
    return {{QStringLiteral("pluginId"), pluginId},
            {QStringLiteral("pluginName"), pluginName},
            {QStringLiteral("serverName"), serverName.value_or(QString())},
            {QStringLiteral("userConfig"), optionMapText(userConfig)},
            {QStringLiteral("allOptions"), optionMapText(allOptions)}};
}

// Builds a LoadedPlugin by hand from the manifest on disk and the user's option snapshots, then
// asks it what is unconfigured. With several installations of one plugin, the manifest of the
// first is used.
QList<PluginOptionsRequest> unconfiguredPluginPrompts(const PluginPageAccess &access, const QString &pluginId) {
    QList<PluginOptionsRequest> out;
    if (!access.signedIn()) return out;
    const QList<PluginInstallationEntry> installations = loadInstalledPlugins(access.userId).installationsOf(pluginId);
    if (installations.isEmpty()) return out;
    const QString installPath = installations.first().installPath;
    QString manifestPath = installPath + QStringLiteral("/.zazova-plugin/plugin.json");
    // The manifest in the hidden folder wins; the one at the plugin's root is read only when the
    // first does not exist.
    if (!QFileInfo::exists(manifestPath)) manifestPath = installPath + QStringLiteral("/plugin.json");
    LoadedPlugin plugin;
    try {
        plugin.manifest = loadPluginManifest(manifestPath, parsePluginIdentifier(pluginId).name, pluginId);
    } catch (const std::exception &) {
        return out;  // an unreadable manifest asks nothing
    }
    plugin.name = plugin.manifest.name;
    plugin.path = installPath;
    plugin.source = pluginId;
    plugin.sourceRef = pluginId;
    plugin.enabled = true;
    plugin.optionValues = access.pluginOptions;
    const PluginUserConfigMap options = getUnconfiguredOptions(plugin);
    // Carries the full option set along with the unconfigured part, so that save can keep the
    // values of options this dialog leaves out.
    if (!options.isEmpty())
        out.append({pluginId, plugin.name, std::nullopt, options, plugin.manifest.userConfig.value_or(PluginUserConfigMap())});
    // A channel request leaves allOptions empty, and save merges unshown options only for requests
    // without a server.
    for (const UnconfiguredChannel &channel : getUnconfiguredChannels(plugin))
        out.append({pluginId, plugin.name, channel.server, channel.configSchema, {}});
    return out;
}

// A stored list such as ["a", "b"] becomes "a, b", the comma form that collect splits and trims
// again for options that allow multiple values. Null gives an empty text.
QString pluginOptionFieldText(const Json &value) {
    if (value.is_null()) return {};
    if (value.is_array()) {
        QStringList parts;
        for (const Json &item : value) parts.append(userConfigValueText(item));
        return parts.join(QStringLiteral(", "));
    }
    return userConfigValueText(value);
}

PluginOptionsDialogModel::PluginOptionsDialogModel(QObject *parent) : SettingsBoundModel(parent) {}

PluginOptionsDialogModel::PluginOptionsDialogModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) {
    setContext(context);
}

// Replaces all state of the previous request, including its error messages, so one model can serve
// several dialogs in turn.
void PluginOptionsDialogModel::setup(PluginOptionsRequest request) {
    _request = std::move(request);
    _texts.clear();
    _bools.clear();
    _errors.clear();
    const PluginOptionSnapshots *optionValues = pluginPageAccessOf(context()).pluginOptions;
    Json stored = Json::object();
    if (_request.serverName)
        stored = loadMcpServerUserConfig(optionValues, _request.pluginId, *_request.serverName).value_or(Json::object());
    else
        stored = loadPluginOptions(optionValues, _request.pluginId);
    if (!stored.is_object()) stored = Json::object();
    for (const auto &[key, option] : _request.userConfig) {
        const std::string k = toStd(key);
        // A stored value wins over the declared default even when it is null. With neither, the
        // value is null, which gives an empty text or an unchecked box.
        Json value = stored.contains(k) ? stored.at(k) : option.defaultValue.value_or(Json());
        // Only true and the exact string "true" check the box; a number or "True" leaves it
        // unchecked.
        if (option.type == PluginUserConfigType::boolean)
            _bools.insert(key, (value.is_boolean() && value.get<bool>()) || (value.is_string() && value.get<std::string>() == "true"));
        else
            _texts.insert(key, pluginOptionFieldText(value));
    }
    Q_EMIT changed();
}

void PluginOptionsDialogModel::setupFromRequest(const QVariantMap &request) {
    PluginOptionsRequest r;
    r.pluginId = request.value(QStringLiteral("pluginId")).toString();
    r.pluginName = request.value(QStringLiteral("pluginName")).toString();
    const QString server = request.value(QStringLiteral("serverName")).toString();
    if (!server.isEmpty()) r.serverName = server;
    r.userConfig = optionMapFromText(request.value(QStringLiteral("userConfig")).toString());
    r.allOptions = optionMapFromText(request.value(QStringLiteral("allOptions")).toString());
    setup(std::move(r));
}

QString PluginOptionsDialogModel::title() const {
    QString t = QStringLiteral("配置 ") + _request.pluginName;
    if (_request.serverName) t += QStringLiteral(" · ") + *_request.serverName;
    return t;
}

// Text and checked are both filled for each option, whatever its type: the one that does not apply
// stays empty or false.
QVariantList PluginOptionsDialogModel::fields() const {
    QVariantList out;
    for (const auto &[key, option] : _request.userConfig) {
        out << QVariantMap{{QStringLiteral("key"), key},
                           {QStringLiteral("type"), pluginUserConfigTypeName(option.type)},
                           {QStringLiteral("title"), option.title},
                           {QStringLiteral("description"), option.description},
                           {QStringLiteral("required"), option.required.value_or(false)},
                           {QStringLiteral("multiple"), option.multiple.value_or(false)},
                           {QStringLiteral("sensitive"), option.isSensitive()},
                           {QStringLiteral("text"), _texts.value(key)},
                           {QStringLiteral("checked"), _bools.value(key, false)}};
    }
    return out;
}

// Does not emit changed, so typing does not make bindings on fields build the whole list again.
void PluginOptionsDialogModel::setText(const QString &key, const QString &text) { _texts.insert(key, text); }

void PluginOptionsDialogModel::setChecked(const QString &key, bool value) { _bools.insert(key, value); }

// Booleans get a value even when untouched, false by default. Blank text leaves its key out, so
// validation sees the option as missing and not as an empty string.
Json PluginOptionsDialogModel::collect() const {
    Json values = Json::object();
    for (const auto &[key, option] : _request.userConfig) {
        const std::string k = toStd(key);
        if (option.type == PluginUserConfigType::boolean) {
            values[k] = _bools.value(key, false);
            continue;
        }
        const QString text = _texts.value(key).trimmed();
        if (text.isEmpty()) continue;
        switch (option.type) {
        case PluginUserConfigType::string:
            if (option.multiple.value_or(false)) {
                Json list = Json::array();
                // Empty parts are dropped: "a, ,b" gives ["a", "b"], and a lone "," gives an empty
                // list that is still stored under the key.
                for (const QString &part : text.split(u','))
                    if (!part.trimmed().isEmpty()) list.push_back(toStd(part.trimmed()));
                values[k] = list;
            } else {
                values[k] = toStd(text);
            }
            break;
        case PluginUserConfigType::number:
            // Text that is no finite number leaves the key out, just as a blank field does.
            if (const std::optional<Json> number = parsedOptionNumber(text)) values[k] = *number;
            break;
        default:
            values[k] = toStd(text);
            break;
        }
    }
    return values;
}

// A call during a running save returns without any signal. Every other path ends in saveFinished,
// either here for invalid input or a missing sign-in, or in the coroutine.
void PluginOptionsDialogModel::save() {
    if (_saving) return;
    Json values = collect();
    const UserConfigValidation validation = validateUserConfig(values, _request.userConfig);
    if (!validation.valid()) {
        _errors = validation.errors;
        Q_EMIT changed();
        Q_EMIT saveFinished(false);
        return;
    }
    _errors.clear();
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || !access.controller) {
        Q_EMIT changed();
        Q_EMIT saveFinished(false);
        return;
    }
    // Validation has covered the shown options only; the rest join afterwards. With options a and
    // b, only a shown and b stored as 2, values becomes the entered a plus b = 2, and the schema
    // lists both. An unshown option with nothing stored enters the schema without a value.
    PluginUserConfigMap schema = _request.userConfig;
    if (!_request.serverName && !_request.allOptions.isEmpty()) {
        // Only some options were asked for: the stored values of the others stay as they are.
        const Json stored = loadPluginOptions(access.pluginOptions, _request.pluginId);
        for (const auto &[key, option] : _request.allOptions) {
            if (findUserConfigOption(_request.userConfig, key)) continue;
            schema.append({key, option});
            const std::string k = toStd(key);
            if (stored.is_object() && stored.contains(k)) values[k] = stored.at(k);
        }
    }
    // Set before the launch, because a QCoro task starts running at once and may reach its own
    // reset of the flag before launchGuarded returns.
    _saving = true;
    Q_EMIT changed();
    // The lambda captures nothing and takes everything as parameters: these are copied into the
    // coroutine frame, whereas captures would die with the lambda object when save returns.
    auto run = [](QPointer<PluginOptionsDialogModel> self, PluginOptionsRequest request, Json values, PluginUserConfigMap schema,
                  QString userId, QPointer<UserSettingsController> controller,
                  QPointer<PluginOptionSnapshots> optionValues) -> QCoro::Task<void> {
        const std::shared_ptr<PluginSecretsStore> secrets = pluginSecretsStoreFor(userId);
        bool ok = false;
        try {
            // The controller can vanish between the check in save and this point; throwing sends
            // that case down the same logged failure path as a storage error.
            if (!controller) throw std::runtime_error("Not signed in.");
            PluginOptionsAccess options{*secrets, *controller, optionValues};
            if (request.serverName) {
                auto storing = persistMcpServerUserConfig(options, request.pluginId, *request.serverName, values, schema);
                co_await storing;
            } else {
                auto storing = persistPluginOptions(options, request.pluginId, values, schema);
                co_await storing;
            }
            ok = true;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[plugins] storing the options of ") + request.pluginId + QStringLiteral(" failed: ") +
                    QString::fromUtf8(e.what()));
        }
        // The dialog may have been closed during the await. The values are stored by then, and
        // only the reporting is skipped.
        if (!self) co_return;
        self->_saving = false;
        Q_EMIT self->changed();
        Q_EMIT self->saveFinished(ok);
    };
    launchGuarded(this, run(QPointer<PluginOptionsDialogModel>(this), _request, std::move(values), std::move(schema),
                            access.userId, QPointer<UserSettingsController>(access.controller), access.pluginOptions));
}

}  // namespace tl
