/*
 * Lists the sub-agent definitions visible to the signed-in user and project, and answers queries
 * for one of them. reload() loads the definitions, drops the internal ones and stores the resolved
 * groups in _groups; the count, the list and the details are all computed from that one member. A
 * definition is addressed by its type together with its source name, which openDetail() puts into
 * the page's address and detail() looks up again.
 */
#include "app/settings/agents_pages.h"

#include <QUrl>
#include <QUrlQuery>

#include "app/settings/settings_context.h"
#include "bootstrap/subagent_composition.h"
#include "plugin_system/loaded_plugins_provider.h"

namespace tl {

namespace {
// The untranslated name, used in the tile title; memoryScopeLabel() gives the text for the details
// page.
QString memoryScopeName(AgentMemoryScope scope) {
    switch (scope) {
    case AgentMemoryScope::user: return QStringLiteral("user");
    case AgentMemoryScope::project: return QStringLiteral("project");
    case AgentMemoryScope::local: return QStringLiteral("local");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when an enumerator is added without a case.
    return {};
}

QString memoryScopeLabel(AgentMemoryScope scope) {
    switch (scope) {
    case AgentMemoryScope::user: return QStringLiteral("用户（跨项目全局）");
    case AgentMemoryScope::project: return QStringLiteral("项目");
    case AgentMemoryScope::local: return QStringLiteral("本机");
    }
    return {};
}

QVariantMap row(const QString &label, const QString &value) {
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}
}  // namespace

QString subagentSourceLabel(SubagentSource source) {
    switch (source) {
    case SubagentSource::builtIn: return QStringLiteral("内置");
    case SubagentSource::user: return QStringLiteral("用户");
    case SubagentSource::project: return QStringLiteral("项目");
    case SubagentSource::plugin: return QStringLiteral("插件");
    case SubagentSource::policy: return QStringLiteral("托管");
    }
    return {};
}

QString agentTileTitle(const SubagentDefinition &definition) {
    // Type "reviewer" without a model and with user memory gives "reviewer · inherit · user
    // memory". An empty model string is treated like a missing one.
    QStringList parts{definition.agentType,
                      definition.model && !definition.model->isEmpty() ? *definition.model : QStringLiteral("inherit")};
    if (definition.memory) parts << memoryScopeName(*definition.memory) + QStringLiteral(" memory");
    return parts.join(QStringLiteral(" · "));
}

QString agentSkillsText(const QStringList &skills) {
    // Ten names are still written out; eleven give "11 个技能".
    if (skills.size() <= 10) return skills.join(QStringLiteral("、"));
    return QString::number(skills.size()) + QStringLiteral(" 个技能");
}

AgentsPagesModel::AgentsPagesModel(QObject *parent) : SettingsBoundModel(parent) {}

AgentsPagesModel::AgentsPagesModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) { setContext(context); }

void AgentsPagesModel::bind() {
    connect(context(), &SettingsContext::scopeChanged, this, &AgentsPagesModel::reload);
    reload();
}

void AgentsPagesModel::reload() {
    const SettingsScopeInputs scope = scopeInputs();
    // Signing out empties the list at once, so the previous user's definitions do not stay on
    // screen.
    if (!scope.signedIn()) {
        _groups.clear();
    } else {
        // Without a plugin provider the load goes on with an empty plugin list, and the other
        // definitions are still offered.
        const QList<LoadedPlugin> plugins = scope.plugins ? scope.plugins->pluginsOf(scope.userId) : QList<LoadedPlugin>();
        const AgentLoadResult loaded = loadAgentDefinitions(scope.userId, scope.currentProjectId(), plugins);
        // Definitions without a description are internal and not listed.
        std::vector<SubagentDefinitionPtr> listed;
        for (const SubagentDefinitionPtr &d : loaded.all)
            if (!d->whenToUse.isEmpty()) listed.push_back(d);
        // The description filter applies to the first argument alone; the active set is passed
        // unfiltered.
        _groups = resolveAgentOverrides(listed, loaded.active);
    }
    Q_EMIT changed();
}

void AgentsPagesModel::setGroupsForTesting(std::vector<AgentDisplayGroup> groups) {
    _groups = std::move(groups);
    Q_EMIT changed();
}

QString AgentsPagesModel::activeCountText() const {
    int active = 0;
    // Counts entries that nothing overrides. Three entries of which one is overridden give "2
    // 个活跃子代理".
    for (const AgentDisplayGroup &group : _groups)
        for (const AgentDisplayEntry &entry : group.entries) active += entry.overriddenBy ? 0 : 1;
    return QString::number(active) + QStringLiteral(" 个活跃子代理");
}

QVariantList AgentsPagesModel::groups() const {
    QVariantList out;
    for (const AgentDisplayGroup &group : _groups) {
        // Skipped so that no header with a count of 0 appears.
        if (group.entries.empty()) continue;
        QVariantList entries;
        for (const AgentDisplayEntry &entry : group.entries) {
            // The source is the plain name that detail() compares with, not a translated label, so
            // the view can hand it back as it is. overriddenBy is a label for display and is empty
            // for an active entry.
            entries << QVariantMap{{QStringLiteral("type"), entry.definition->agentType},
                                   {QStringLiteral("source"), subagentSourceName(entry.definition->source)},
                                   {QStringLiteral("title"), agentTileTitle(*entry.definition)},
                                   {QStringLiteral("overriddenBy"), entry.overriddenBy ? subagentSourceLabel(*entry.overriddenBy) : QString()}};
        }
        out << QVariantMap{{QStringLiteral("header"), group.label + QStringLiteral(" · ") + QString::number(group.entries.size())},
                           {QStringLiteral("entries"), entries}};
    }
    return out;
}

QVariantMap AgentsPagesModel::detail(const QString &type, const QString &source) const {
    for (const AgentDisplayGroup &group : _groups) {
        for (const AgentDisplayEntry &entry : group.entries) {
            const SubagentDefinition &d = *entry.definition;
            // Type alone is not enough, because the same type can be defined by several sources,
            // one overriding another.
            if (d.agentType != type || subagentSourceName(d.source) != source) continue;
            QString tools = QStringLiteral("全部工具");
            // A missing list and an empty one mean opposite things: no list allows every tool and
            // shows "全部工具", an empty list allows none and shows "无".
            if (d.tools) tools = d.tools->isEmpty() ? QStringLiteral("无") : d.tools->join(QStringLiteral("、"));
            QVariantList rows{row(QStringLiteral("描述"), d.whenToUse), row(QStringLiteral("工具"), tools),
                              row(QStringLiteral("模型"), agentModelDisplay(d.model))};
            if (d.memory) rows << row(QStringLiteral("记忆"), memoryScopeLabel(*d.memory));
            if (!d.skills.isEmpty()) rows << row(QStringLiteral("技能"), agentSkillsText(d.skills));
            // For a built-in definition the prompt is withheld: getSystemPrompt() is not called
            // and showPrompt is false.
            const bool builtIn = d.source == SubagentSource::builtIn;
            return {{QStringLiteral("found"), true},
                    {QStringLiteral("fileDisplay"), agentFilePathDisplay(d)},
                    {QStringLiteral("rows"), rows},
                    {QStringLiteral("showPrompt"), !builtIn},
                    {QStringLiteral("prompt"), builtIn ? QString() : d.getSystemPrompt()}};
        }
    }
    // Happens when a reload has dropped the definition since the page was opened. The other keys
    // are absent, so found has to be tested first.
    return {{QStringLiteral("found"), false}};
}

void AgentsPagesModel::openDetail(const QString &type, const QString &source) {
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("type"), type);
    query.addQueryItem(QStringLiteral("source"), source);
    // Encoding keeps the address valid for types with spaces or non-ASCII letters: "my agent"
    // travels as my%20agent.
    if (context()) context()->openLocation(QStringLiteral("/settings/agents/detail?") + query.toString(QUrl::FullyEncoded));
}

}  // namespace tl
