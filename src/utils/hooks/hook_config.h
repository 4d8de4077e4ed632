#pragma once
// The hooks settings layout shared by user settings, managed policy, plugin hook files and
// skill frontmatter: event wire name -> matcher groups -> hook objects of four kinds.
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tl {

class HookConfig;
using HookConfigPtr = std::shared_ptr<const HookConfig>;
using HookConfigList = std::vector<HookConfigPtr>;

/// One configured hook. Configurations are immutable once built (they travel as pointers to
/// const); changing one means building a copy with clone(). They have no value equality: the
/// registry compares them by identity or by hookDedupKey.
class HookConfig {
public:
    enum class Kind { command, prompt, agent, http };

    virtual ~HookConfig() = default;
    Kind kind() const { return _kind; }
    /// The class name ("CommandHookConfig"), used in executors' error texts.
    QString typeName() const;

    std::optional<QString> matcher;
    std::optional<QString> condition;  // the "if" key
    std::optional<std::chrono::seconds> timeout;
    std::optional<QString> statusMessage;
    bool once = false;
    bool async = false;
    bool asyncRewake = false;
    /// The directory of the plugin or skill the hook came from; never read from or written to JSON.
    std::optional<QString> pluginRoot;

    virtual Json toJson() const = 0;
    virtual std::shared_ptr<HookConfig> clone() const = 0;

    /// Builds the kind named by "type"; throws HookFormatError "Unknown hook type: X" for any
    /// other type and HookTypeError for a key of the wrong JSON type.
    static HookConfigPtr fromJson(const Json &map);

protected:
    explicit HookConfig(Kind kind) : _kind(kind) {}
    void readShared(const Json &map);
    void writeShared(Json &out) const;

private:
    Kind _kind;
};

class CommandHookConfig : public HookConfig {
public:
    CommandHookConfig() : HookConfig(Kind::command) {}
    QString command;
    std::optional<QString> shell;  // "bash" or "powershell"; none means bash
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<CommandHookConfig>(*this); }
    /// This kind's fields of a hook map whose "type" HookConfig::fromJson has already read.
    static std::shared_ptr<CommandHookConfig> fromFields(const Json &map);
};

class PromptHookConfig : public HookConfig {
public:
    PromptHookConfig() : HookConfig(Kind::prompt) {}
    QString prompt;
    std::optional<QString> model;
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<PromptHookConfig>(*this); }
    static std::shared_ptr<PromptHookConfig> fromFields(const Json &map);
};

class AgentHookConfig : public HookConfig {
public:
    AgentHookConfig() : HookConfig(Kind::agent) {}
    QString prompt;
    std::optional<QString> model;
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<AgentHookConfig>(*this); }
    static std::shared_ptr<AgentHookConfig> fromFields(const Json &map);
};

class HttpHookConfig : public HookConfig {
public:
    HttpHookConfig() : HookConfig(Kind::http) {}
    QString url;
    /// Header name to value, in the configured order.
    std::optional<std::vector<std::pair<QString, QString>>> headers;
    std::optional<QStringList> allowedEnvVars;
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<HttpHookConfig>(*this); }
    static std::shared_ptr<HttpHookConfig> fromFields(const Json &map);
};

/// A copy with `substitute` applied to every text the hook runs with: the command, the prompt,
/// the URL and the header values.
std::shared_ptr<HookConfig> cloneWithSubstitutedTexts(const HookConfig &hook,
                                                      const std::function<QString(const QString &)> &substitute);

/// Hooks configured under one matcher. Every configuration carries its effective matcher (its
/// own, else the group's); the group's matcher serves only for writing the group back.
struct HookMatcherGroup {
    std::optional<QString> matcher;
    HookConfigList hooks;

    static HookMatcherGroup fromJson(const Json &map);
    Json toJson() const;
};

/// A hooks settings value: event wire name to matcher groups, in document order. Names that
/// name no event stay here and are ignored when the registry builds its layers.
using HooksSettings = std::vector<std::pair<QString, std::vector<HookMatcherGroup>>>;

/// Reads the value stored under the settings key "hooks". A non-object gives an empty value;
/// the older wrapped form {"enabled": ..., "events": {...}} is read from "events"; values that
/// are not arrays and array entries that are not objects are dropped. A malformed hook object
/// throws (HookFormatError or HookTypeError) as HookMatcherGroup::fromJson does.
HooksSettings hooksSettingsFromJson(const Json &value);
Json hooksSettingsToJson(const HooksSettings &settings);

/// The identity of a hook: plugin root, kind, shell (command), the command, prompt or URL and
/// the condition, joined with NUL characters.
QString hookDedupKey(const HookConfig &config);

/// A deep copy of a settings value (groups and configurations rebuilt, plugin roots kept).
HooksSettings tagHooksWithSource(const HooksSettings &settings);

}  // namespace tl
