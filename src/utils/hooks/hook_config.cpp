#include "utils/hooks/hook_config.h"

#include <cmath>

#include "utils/hooks/hook_errors.h"

namespace tl {

namespace {

QString keyText(const char *key) { return QString::fromLatin1(key); }

bool present(const Json &map, const char *key) {
    auto it = map.find(key);
    return it != map.end() && !it->is_null();
}

QString requiredString(const Json &map, const char *key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        throw HookTypeError(QStringLiteral("hook key \"%1\" must be a string").arg(keyText(key)));
    return fromStd(it->get<std::string>());
}

std::optional<QString> optionalString(const Json &map, const char *key) {
    if (!present(map, key)) return std::nullopt;
    const auto &v = map.at(key);
    if (!v.is_string()) throw HookTypeError(QStringLiteral("hook key \"%1\" must be a string").arg(keyText(key)));
    return fromStd(v.get<std::string>());
}

bool optionalBool(const Json &map, const char *key) {
    if (!present(map, key)) return false;
    const auto &v = map.at(key);
    if (!v.is_boolean()) throw HookTypeError(QStringLiteral("hook key \"%1\" must be a boolean").arg(keyText(key)));
    return v.get<bool>();
}

QString textForm(const Json &v) {
    if (v.is_string()) return fromStd(v.get<std::string>());
    return fromStd(v.dump());
}

}  // namespace

QString HookConfig::typeName() const {
    switch (_kind) {
    case Kind::command: return QStringLiteral("CommandHookConfig");
    case Kind::prompt: return QStringLiteral("PromptHookConfig");
    case Kind::agent: return QStringLiteral("AgentHookConfig");
    case Kind::http: return QStringLiteral("HttpHookConfig");
    }
    return QStringLiteral("HookConfig");
}

namespace {

/// Null for a non-number; otherwise that many whole seconds (a fraction truncated toward zero).
std::optional<std::chrono::seconds> _parseTimeoutSeconds(const Json &value) {
    if (value.is_number_integer()) return std::chrono::seconds(value.get<qint64>());
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) return std::nullopt;
        return std::chrono::seconds(static_cast<qint64>(std::clamp(d, -1e12, 1e12)));
    }
    return std::nullopt;
}

}  // namespace

void HookConfig::readShared(const Json &map) {
    matcher = optionalString(map, "matcher");
    condition = optionalString(map, "if");
    if (auto it = map.find("timeout"); it != map.end()) timeout = _parseTimeoutSeconds(*it);
    statusMessage = optionalString(map, "statusMessage");
    once = optionalBool(map, "once");
}

void HookConfig::writeShared(Json &out) const {
    if (matcher) out["matcher"] = matcher->toStdString();
    if (condition) out["if"] = condition->toStdString();
    if (timeout) out["timeout"] = static_cast<qint64>(timeout->count());
    if (statusMessage) out["statusMessage"] = statusMessage->toStdString();
    if (once) out["once"] = true;
    if (async) out["async"] = true;
    if (asyncRewake) out["asyncRewake"] = true;
}

HookConfigPtr HookConfig::fromJson(const Json &map) {
    if (!map.is_object()) throw HookTypeError(QStringLiteral("hook must be a JSON object"));
    auto it = map.find("type");
    const bool hasType = it != map.end() && !it->is_null();
    if (hasType && it->is_string()) {
        const auto type = it->get<std::string>();
        if (type == "command") return CommandHookConfig::fromFields(map);
        if (type == "prompt") return PromptHookConfig::fromFields(map);
        if (type == "agent") return AgentHookConfig::fromFields(map);
        if (type == "http") return HttpHookConfig::fromFields(map);
    }
    throw HookFormatError(QStringLiteral("Unknown hook type: ") + (hasType ? textForm(*it) : QStringLiteral("null")));
}

std::shared_ptr<CommandHookConfig> CommandHookConfig::fromFields(const Json &map) {
    auto c = std::make_shared<CommandHookConfig>();
    c->command = requiredString(map, "command");
    c->shell = optionalString(map, "shell");
    c->readShared(map);
    c->async = optionalBool(map, "async");
    c->asyncRewake = optionalBool(map, "asyncRewake");
    return c;
}

std::shared_ptr<PromptHookConfig> PromptHookConfig::fromFields(const Json &map) {
    auto c = std::make_shared<PromptHookConfig>();
    c->prompt = requiredString(map, "prompt");
    c->model = optionalString(map, "model");
    c->readShared(map);
    return c;
}

std::shared_ptr<AgentHookConfig> AgentHookConfig::fromFields(const Json &map) {
    auto c = std::make_shared<AgentHookConfig>();
    c->prompt = requiredString(map, "prompt");
    c->model = optionalString(map, "model");
    c->readShared(map);
    return c;
}

std::shared_ptr<HttpHookConfig> HttpHookConfig::fromFields(const Json &map) {
    auto c = std::make_shared<HttpHookConfig>();
    c->url = requiredString(map, "url");
    if (present(map, "headers")) {
        const auto &h = map.at("headers");
        if (!h.is_object()) throw HookTypeError(QStringLiteral("hook key \"headers\" must be an object"));
        std::vector<std::pair<QString, QString>> headers;
        for (auto e = h.begin(); e != h.end(); ++e) headers.emplace_back(fromStd(e.key()), textForm(e.value()));
        c->headers = std::move(headers);
    }
    if (present(map, "allowedEnvVars")) {
        const auto &a = map.at("allowedEnvVars");
        if (!a.is_array()) throw HookTypeError(QStringLiteral("hook key \"allowedEnvVars\" must be an array"));
        QStringList names;
        for (const auto &e : a) {
            if (!e.is_string()) throw HookTypeError(QStringLiteral("hook key \"allowedEnvVars\" must hold strings"));
            names << fromStd(e.get<std::string>());
        }
        c->allowedEnvVars = names;
    }
    c->readShared(map);
    return c;
}

Json CommandHookConfig::toJson() const {
    Json out = Json::object();
    out["type"] = "command";
    out["command"] = command.toStdString();
    if (shell) out["shell"] = shell->toStdString();
    writeShared(out);
    return out;
}

Json PromptHookConfig::toJson() const {
    Json out = Json::object();
    out["type"] = "prompt";
    out["prompt"] = prompt.toStdString();
    if (model) out["model"] = model->toStdString();
    writeShared(out);
    return out;
}

Json AgentHookConfig::toJson() const {
    Json out = Json::object();
    out["type"] = "agent";
    out["prompt"] = prompt.toStdString();
    if (model) out["model"] = model->toStdString();
    writeShared(out);
    return out;
}

Json HttpHookConfig::toJson() const {
    Json out = Json::object();
    out["type"] = "http";
    out["url"] = url.toStdString();
    if (headers) {
        Json h = Json::object();
        for (const auto &[name, value] : *headers) h[name.toStdString()] = value.toStdString();
        out["headers"] = h;
    }
    if (allowedEnvVars) out["allowedEnvVars"] = *allowedEnvVars;
    writeShared(out);
    return out;
}

HookMatcherGroup HookMatcherGroup::fromJson(const Json &map) {
    HookMatcherGroup group;
    group.matcher = optionalString(map, "matcher");
    if (present(map, "hooks")) {
        const auto &hooks = map.at("hooks");
        if (!hooks.is_array()) throw HookTypeError(QStringLiteral("hook key \"hooks\" must be an array"));
        for (const auto &element : hooks) {
            if (!element.is_object()) throw HookTypeError(QStringLiteral("hook must be a JSON object"));
            Json copy = element;
            if (group.matcher && !present(copy, "matcher")) copy["matcher"] = group.matcher->toStdString();
            group.hooks.push_back(HookConfig::fromJson(copy));
        }
    }
    return group;
}

Json HookMatcherGroup::toJson() const {
    Json out = Json::object();
    if (matcher) out["matcher"] = matcher->toStdString();
    Json list = Json::array();
    for (const auto &h : hooks) list.push_back(h->toJson());
    out["hooks"] = list;
    return out;
}

HooksSettings hooksSettingsFromJson(const Json &value) {
    HooksSettings settings;
    if (!value.is_object()) return settings;
    const Json *source = &value;
    if (value.contains("enabled")) {
        auto events = value.find("events");
        if (events != value.end() && events->is_object()) source = &*events;
    }
    for (auto it = source->begin(); it != source->end(); ++it) {
        if (!it.value().is_array()) continue;
        std::vector<HookMatcherGroup> groups;
        for (const auto &entry : it.value()) {
            if (!entry.is_object()) continue;
            groups.push_back(HookMatcherGroup::fromJson(entry));
        }
        settings.emplace_back(fromStd(it.key()), std::move(groups));
    }
    return settings;
}

Json hooksSettingsToJson(const HooksSettings &settings) {
    Json out = Json::object();
    for (const auto &[name, groups] : settings) {
        Json list = Json::array();
        for (const auto &g : groups) list.push_back(g.toJson());
        out[name.toStdString()] = list;
    }
    return out;
}

QString hookDedupKey(const HookConfig &config) {
    const QChar nul(u'\0');
    QStringList parts;
    parts << config.pluginRoot.value_or(QString());
    switch (config.kind()) {
    case HookConfig::Kind::command: {
        const auto &c = static_cast<const CommandHookConfig &>(config);
        parts << QStringLiteral("command") << c.shell.value_or(QStringLiteral("bash")) << c.command;
        break;
    }
    case HookConfig::Kind::prompt:
        parts << QStringLiteral("prompt") << static_cast<const PromptHookConfig &>(config).prompt;
        break;
    case HookConfig::Kind::agent:
        parts << QStringLiteral("agent") << static_cast<const AgentHookConfig &>(config).prompt;
        break;
    case HookConfig::Kind::http:
        parts << QStringLiteral("http") << static_cast<const HttpHookConfig &>(config).url;
        break;
    }
    parts << config.condition.value_or(QString());
    return parts.join(nul);
}

HooksSettings tagHooksWithSource(const HooksSettings &settings) {
    HooksSettings copy;
    copy.reserve(settings.size());
    for (const auto &[name, groups] : settings) {
        std::vector<HookMatcherGroup> rebuilt;
        for (const auto &g : groups) {
            HookMatcherGroup ng;
            ng.matcher = g.matcher;
            for (const auto &h : g.hooks) ng.hooks.push_back(h->clone());
            rebuilt.push_back(std::move(ng));
        }
        copy.emplace_back(name, std::move(rebuilt));
    }
    return copy;
}

std::shared_ptr<HookConfig> cloneWithSubstitutedTexts(const HookConfig &hook,
                                                      const std::function<QString(const QString &)> &substitute) {
    std::shared_ptr<HookConfig> copy = hook.clone();
    switch (copy->kind()) {
    case HookConfig::Kind::command: {
        auto &c = static_cast<CommandHookConfig &>(*copy);
        c.command = substitute(c.command);
        break;
    }
    case HookConfig::Kind::prompt: {
        auto &c = static_cast<PromptHookConfig &>(*copy);
        c.prompt = substitute(c.prompt);
        break;
    }
    case HookConfig::Kind::agent: {
        auto &c = static_cast<AgentHookConfig &>(*copy);
        c.prompt = substitute(c.prompt);
        break;
    }
    case HookConfig::Kind::http: {
        auto &c = static_cast<HttpHookConfig &>(*copy);
        c.url = substitute(c.url);
        if (c.headers)
            for (auto &header : *c.headers) header.second = substitute(header.second);
        break;
    }
    }
    return copy;
}

}  // namespace tl
