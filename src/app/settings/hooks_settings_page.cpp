/*
 * Lists the hook events with their configured hooks, describes single hooks, and writes the
 * prompts that ask the assistant to add or change one. Everything shown is derived from the user's
 * settings on request, through hooks(); only the list rows are kept, and showRows refills them on
 * each changed signal. The page edits no hook itself: askAi passes a prompt to the chat. The one
 * setting it writes is the switch for all hooks, after which the hook snapshot is rebuilt.
 */
#include "app/settings/hooks_settings_page.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/guarded_launcher.h"
#include "app/router.h"
#include "app/settings/hook_event_doc.h"
#include "app/settings/settings_context.h"
#include "app/state/pending_input_provider.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/hooks/hook_header_masking.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/log.h"
#include "utils/settings/managed_settings.h"

namespace tl {

namespace {

// Returns a reference into hooks, or to a static empty list when the event has no entry. The
// caller must keep hooks alive meanwhile, which is why the methods below first store the result of
// hooks() in a local. If a name occurs twice, the first entry counts.
const std::vector<HookMatcherGroup> &groupsAt(const HooksSettings &hooks, const QString &wireName) {
    static const std::vector<HookMatcherGroup> none;
    for (const auto &[key, groups] : hooks)
        if (key == wireName) return groups;
    return none;
}

// Turns the name the view sends back into an event. An unknown name gives no value, and the
// callers then answer with an empty result.
std::optional<HookEvent> eventNamed(const QString &wireName) {
    for (HookEvent e : allHookEvents())
        if (hookEventWireName(e) == wireName) return e;
    return std::nullopt;
}

QString matcherLabel(const std::optional<QString> &matcher) {
    // An absent matcher and an empty one are shown alike, as matching everything.
    return matcher && !matcher->isEmpty() ? *matcher : QStringLiteral("全部");
}

// The casts are unchecked, so kind() has to agree with the real class of the hook. A new kind
// needs a case here and in kindKey, hookKindLabel and hookFields.
QString hookSummary(const HookConfig &hook) {
    switch (hook.kind()) {
    case HookConfig::Kind::command: return static_cast<const CommandHookConfig &>(hook).command;
    case HookConfig::Kind::prompt: return static_cast<const PromptHookConfig &>(hook).prompt;
    case HookConfig::Kind::agent: return static_cast<const AgentHookConfig &>(hook).prompt;
    case HookConfig::Kind::http: return static_cast<const HttpHookConfig &>(hook).url;
    }
    return QString();
}

// Fixed keys for the view to tell kinds apart, separate from the translated text of hookKindLabel.
QString kindKey(const HookConfig &hook) {
    switch (hook.kind()) {
    case HookConfig::Kind::command: return QStringLiteral("command");
    case HookConfig::Kind::prompt: return QStringLiteral("prompt");
    case HookConfig::Kind::agent: return QStringLiteral("agent");
    case HookConfig::Kind::http: return QStringLiteral("http");
    }
    return QStringLiteral("unknown");
}

/// JSON as the requests show it: two spaces per level, non-ASCII text as it is.
QString indentedJson(const Json &value) { return fromStd(value.dump(2)); }

void writeContext(QString &out, const HooksSettings &hooks) {
    out += QStringLiteral("可用事件：\n");
    for (HookEvent e : allHookEvents()) {
        const HookEventDoc &doc = hookEventDoc(e);
        out += hookEventWireName(e) + QStringLiteral(" — ") + doc.when;
        // For an event with a matcher the line reads name, dash, time of firing, then the hint in
        // brackets; without a matcher it ends after the time.
        if (doc.matcherHint) out += QStringLiteral("（匹配 ") + *doc.matcherHint + QStringLiteral("）");
        out += u'\n';
    }
    out += QStringLiteral("\n当前我的 hooks：\n");
    // Header values are masked before the JSON becomes text, because askAi puts the prompt on the
    // clipboard and hands it to the composer.
    out += indentedJson(maskHooksHeaders(hooksSettingsToJson(hooks))) + u'\n';
    out += QStringLiteral("\n我要的效果（在这里补充）：\n");
}

}  // namespace

int hookCountFor(HookEvent event, const HooksSettings &hooks) {
    int count = 0;
    // Counts hooks and not groups: two groups with 2 and 1 hooks give 3.
    for (const HookMatcherGroup &group : groupsAt(hooks, hookEventWireName(event))) count += int(group.hooks.size());
    return count;
}

int totalHooks(const HooksSettings &hooks) {
    int total = 0;
    // Only known events are added up, so entries stored under another name do not appear in the
    // total.
    for (HookEvent e : allHookEvents()) total += hookCountFor(e, hooks);
    return total;
}

QList<HookEvent> orderedHookEvents(const HooksSettings &hooks) {
    QList<HookEvent> configured;
    QList<HookEvent> others;
    // Events with hooks come first, and both halves keep the order of allHookEvents, so an event
    // moves only when it gains its first hook or loses its last.
    for (HookEvent e : allHookEvents()) (hookCountFor(e, hooks) > 0 ? configured : others) << e;
    return configured + others;
}

QString hookKindLabel(const HookConfig &hook) {
    switch (hook.kind()) {
    case HookConfig::Kind::command: return QStringLiteral("命令");
    case HookConfig::Kind::prompt: return QStringLiteral("提示词");
    case HookConfig::Kind::agent: return QStringLiteral("子代理");
    case HookConfig::Kind::http: return QStringLiteral("HTTP");
    }
    return QStringLiteral("未知类型");
}

// Builds the label and value rows of the detail view: kind and matcher first, then the condition,
// the rows of the kind, and the common options. Optional values that are not set get no row.
QList<std::pair<QString, QString>> hookFields(const HookConfig &hook) {
    QList<std::pair<QString, QString>> out{{QStringLiteral("类型"), hookKindLabel(hook)},
                                           {QStringLiteral("匹配"), matcherLabel(hook.matcher)}};
    if (hook.condition) out.append({QStringLiteral("条件"), *hook.condition});
    switch (hook.kind()) {
    case HookConfig::Kind::command: {
        const auto &c = static_cast<const CommandHookConfig &>(hook);
        out.append({QStringLiteral("命令"), c.command});
        if (c.shell) out.append({QStringLiteral("Shell"), *c.shell});
        break;
    }
    case HookConfig::Kind::prompt:
    case HookConfig::Kind::agent: {
        // Prompt and agent hooks show the same rows but are different classes, so each access has
        // to cast by the actual kind.
        const bool agent = hook.kind() == HookConfig::Kind::agent;
        const QString &prompt = agent ? static_cast<const AgentHookConfig &>(hook).prompt : static_cast<const PromptHookConfig &>(hook).prompt;
        const std::optional<QString> &model =
            agent ? static_cast<const AgentHookConfig &>(hook).model : static_cast<const PromptHookConfig &>(hook).model;
        out.append({QStringLiteral("提示词"), prompt});
        if (model) out.append({QStringLiteral("模型"), *model});
        break;
    }
    case HookConfig::Kind::http: {
        const auto &h = static_cast<const HttpHookConfig &>(hook);
        out.append({QStringLiteral("地址"), h.url});
        if (h.headers && !h.headers->empty()) {
            QStringList lines;
            // The header name stays readable and the value is replaced by the mask, in line with
            // the masked JSON of the prompts.
            for (const auto &[name, value] : *h.headers) lines << name + QStringLiteral(": ") + maskedHookHeaderValue();
            out.append({QStringLiteral("请求头"), lines.join(u'\n')});
        }
        break;
    }
    }
    if (hook.timeout) out.append({QStringLiteral("超时"), QString::number(hook.timeout->count()) + QStringLiteral(" 秒")});
    if (hook.statusMessage) out.append({QStringLiteral("状态文案"), *hook.statusMessage});
    if (hook.once) out.append({QStringLiteral("执行次数"), QStringLiteral("仅一次")});
    if (hook.async) out.append({QStringLiteral("执行方式"), QStringLiteral("异步")});
    return out;
}

// isAdd only chooses between the verbs for adding and changing; the target event and the context
// that follows are the same in both cases.
QString buildHookAddPrompt(HookEvent event, const HooksSettings &hooks, bool isAdd) {
    QString out = QStringLiteral("帮我") + (isAdd ? QStringLiteral("添加") : QStringLiteral("修改")) +
                  QStringLiteral("一个 hook，直接写入我的 hooks 配置。\n\n");
    out += QStringLiteral("目标事件：") + hookEventWireName(event) + QStringLiteral(" — ") + hookEventDoc(event).when +
           QStringLiteral("\n\n");
    writeContext(out, hooks);
    return out;
}

QString buildHookEditPrompt(const HookConfig &hook) {
    // Uses the masked JSON of this one hook, without the list of events that writeContext adds.
    // The text ends with an open line for the user's own wish.
    return QStringLiteral("帮我改这条 hook，改完直接写入我的 hooks 配置。\n\n当前这条：\n") + indentedJson(maskHookHeaders(hook.toJson())) +
           QStringLiteral("\n\n我要改成（在这里补充）：\n");
}

HooksSettingsPageModel::HooksSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _eventsRows(new MapListModel({"event", "when", "count"}, QStringList{QStringLiteral("event")}, this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &HooksSettingsPageModel::changed, this, &HooksSettingsPageModel::showRows);
    // Nothing has emitted changed yet, so the first rows are filled directly.
    showRows();
}

// Delegates first, so the row model and the connection exist before the context is set.
HooksSettingsPageModel::HooksSettingsPageModel(SettingsContext *context, QObject *parent) : HooksSettingsPageModel(parent) { setContext(context); }

void HooksSettingsPageModel::bind() {
    // The switch is usable only once a document is loaded, so loading counts as a change too.
    context()->followSettings(
        this,
        [](const UserSettings *s) {
            // The tuple holds whether settings are loaded, the hooks and the switch. Without the
            // first value, loading a document that has no hooks and the switch off would look like
            // no change.
            return s ? std::make_tuple(true, s->hooksBlock, s->disableAllHooks) : std::make_tuple(false, std::shared_ptr<const HooksSettings>(), false);
        },
        [this] { Q_EMIT changed(); });
    // Fills the rows from the new context at once, without waiting for a change to be reported.
    showRows();
}

void HooksSettingsPageModel::showRows() {
    // Runs on every changed signal, so it must not emit changed itself or it would call itself
    // without end.
    _eventsRows->setRows(events());
}

HooksSettings HooksSettingsPageModel::hooks() const {
    const UserSettingsPtr settings = userSettings();
    return settings ? settings->hooks() : HooksSettings();
}

bool HooksSettingsPageModel::disableAll() const {
    const UserSettingsPtr settings = userSettings();
    return settings && settings->disableAllHooks;
}

// Matches the conditions under which setDisableAll accepts a call, so the switch is not offered
// when a click would be ignored.
bool HooksSettingsPageModel::switchEnabled() const { return !_saving && userSettings() != nullptr; }

QString HooksSettingsPageModel::totalText() const {
    const int total = totalHooks(hooks());
    // With no hooks the text is empty and not a zero.
    return total > 0 ? QString::number(total) + QStringLiteral(" 条已配置") : QString();
}

QVariantList HooksSettingsPageModel::events() const {
    // Order and counts come from one copy of the hooks, so they cannot disagree within a list.
    const HooksSettings all = hooks();
    QVariantList out;
    for (HookEvent e : orderedHookEvents(all))
        out << QVariantMap{{QStringLiteral("event"), hookEventWireName(e)},
                           {QStringLiteral("when"), hookEventDoc(e).when},
                           {QStringLiteral("count"), hookCountFor(e, all)}};
    return out;
}

QVariantList HooksSettingsPageModel::helpEvents() {
    QVariantList out;
    // The help list keeps the fixed event order and does not move configured events to the front.
    for (HookEvent e : allHookEvents()) {
        const HookEventDoc &doc = hookEventDoc(e);
        out << QVariantMap{{QStringLiteral("event"), hookEventWireName(e)},
                           {QStringLiteral("when"), doc.when},
                           {QStringLiteral("matcherHint"), doc.matcherHint.value_or(QString())},
                           {QStringLiteral("effect"), doc.effect}};
    }
    return out;
}

QVariantMap HooksSettingsPageModel::eventDialog(const QString &event) const {
    const std::optional<HookEvent> e = eventNamed(event);
    if (!e) return {};
    const HookEventDoc &doc = hookEventDoc(*e);
    const HooksSettings all = hooks();
    const std::vector<HookMatcherGroup> &groups = groupsAt(all, event);
    QVariantList groupRows;
    for (const HookMatcherGroup &group : groups) {
        QVariantList hookRows;
        // Rows keep the stored order and none are left out, so the positions of a group and a hook
        // can be passed back to hookDetail and editPrompt.
        for (const HookConfigPtr &hook : group.hooks)
            hookRows << QVariantMap{{QStringLiteral("kind"), kindKey(*hook)},
                                    {QStringLiteral("label"), hookKindLabel(*hook)},
                                    {QStringLiteral("summary"), hookSummary(*hook)}};
        groupRows << QVariantMap{{QStringLiteral("label"), matcherLabel(group.matcher)},
                                 {QStringLiteral("countText"), QString::number(group.hooks.size()) + QStringLiteral(" 条")},
                                 {QStringLiteral("hooks"), hookRows}};
    }
    return QVariantMap{{QStringLiteral("title"), event},
                       {QStringLiteral("subtitle"), doc.when},
                       {QStringLiteral("matcherLine"), doc.matcherHint ? QStringLiteral("匹配 ") + *doc.matcherHint : QString()},
                       {QStringLiteral("effect"), doc.effect},
                       {QStringLiteral("empty"), groups.empty()},
                       {QStringLiteral("askLabel"), groups.empty() ? QStringLiteral("让 AI 添加") : QStringLiteral("让 AI 修改")},
                       {QStringLiteral("groups"), groupRows}};
}

// Looks the hook up in the current settings by position. With two groups only 0 and 1 are valid;
// any other index, for example from a dialog opened before the settings changed, gives a null
// pointer, which the callers turn into an empty result.
HookConfigPtr HooksSettingsPageModel::hookAt(const QString &event, int group, int index) const {
    const HooksSettings all = hooks();
    const std::vector<HookMatcherGroup> &groups = groupsAt(all, event);
    if (group < 0 || size_t(group) >= groups.size()) return nullptr;
    const HookConfigList &list = groups[size_t(group)].hooks;
    if (index < 0 || size_t(index) >= list.size()) return nullptr;
    return list[size_t(index)];
}

QVariantMap HooksSettingsPageModel::hookDetail(const QString &event, int group, int index) const {
    const HookConfigPtr hook = hookAt(event, group, index);
    if (!hook) return {};
    QVariantList fields;
    for (const auto &[label, value] : hookFields(*hook))
        fields << QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
    return QVariantMap{{QStringLiteral("subtitle"), hookKindLabel(*hook)}, {QStringLiteral("fields"), fields}};
}

QString HooksSettingsPageModel::addPrompt(const QString &event) const {
    const std::optional<HookEvent> e = eventNamed(event);
    if (!e) return QString();
    const HooksSettings all = hooks();
    // An event without groups asks for a hook to be added, otherwise for a change, the same test
    // that picks the button label in eventDialog.
    return buildHookAddPrompt(*e, all, groupsAt(all, event).empty());
}

QString HooksSettingsPageModel::editPrompt(const QString &event, int group, int index) const {
    const HookConfigPtr hook = hookAt(event, group, index);
    return hook ? buildHookEditPrompt(*hook) : QString();
}

QCoro::Task<void> HooksSettingsPageModel::refreshSnapshot(UserSettingsPtr current, SettingsScopeInputs scope) {
    // The settings are copied into the coroutine frame, and the store is held by a shared pointer,
    // so both outlive the wait for loading below. Without current settings the defaults are used.
    const UserSettings settings = current ? *current : UserSettings::defaults();
    const QString userId = scope.userId;
    std::shared_ptr<SettingsStore> store = scope.settingsStore;
    // Without a signed-in user or a store there are no other sources to load, so the snapshot gets
    // the hooks of these settings alone.
    if (userId.isEmpty() || !store) {
        updateHooksConfigSnapshot(settings.hooks());
        co_return;
    }
    // Combines the hooks of the settings with those of the current project and the managed file;
    // the snapshot is replaced only once loading has succeeded.
    auto loading = loadHooksBySource(*store, settings, userId, scope.currentProjectId(), loadManagedFileSettings());
    const HooksSettings merged = co_await std::move(loading);
    updateHooksConfigSnapshot(merged);
}

void HooksSettingsPageModel::setDisableAll(bool value) {
    UserSettingsController *controller = userSettingsController();
    // A call is ignored while an earlier one is running or nothing is loaded; actionFinished is
    // not emitted in that case.
    if (_saving || !controller || !controller->settings()) return;
    _saving = true;
    Q_EMIT changed();
    // Page and controller are passed as guarded pointers, since either may be destroyed while the
    // coroutine waits. The scope is passed by value for the same reason.
    auto run = [](QPointer<HooksSettingsPageModel> self, QPointer<UserSettingsController> controller, SettingsScopeInputs scope,
                  bool value) -> QCoro::Task<void> {
        try {
            if (controller)
                controller->updateValue([value](UserSettings s) {
                    s.disableAllHooks = value;
                    return s;
                });
            // The settings are read after the update and not before it, so that the snapshot is
            // built from the new switch value.
            auto refreshing = refreshSnapshot(controller ? controller->settings() : nullptr, std::move(scope));
            co_await std::move(refreshing);
        } catch (const std::exception &e) {
            // A failure is only logged; the code below still runs, so the switch becomes usable
            // again.
            logLine(QStringLiteral("[hooks] switching all hooks failed: ") + QString::fromUtf8(e.what()));
        }
        // If the page is gone, the setting and the snapshot are already dealt with and only its
        // own state is left out.
        if (!self) co_return;
        self->_saving = false;
        Q_EMIT self->changed();
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<HooksSettingsPageModel>(this), QPointer<UserSettingsController>(controller), scopeInputs(), value));
}

// Copies the prompt, leaves it for the composer and then opens the chat. Each step is skipped on
// its own when its target is missing, so the clipboard still has the text if the others cannot
// run. The router is checked once more when the queued call runs, since it may be gone by then.
void HooksSettingsPageModel::askAi(const QString &prompt) {
    if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(prompt);
    // Handed over before the navigation is queued, so the text is already waiting when the chat
    // opens.
    if (PendingInputProvider *handOvers = context() ? context()->handOvers.data() : nullptr) handOvers->setPendingComposerAppend(prompt);
    // Leaving the page destroys the dialog whose button started this: the chat opens on the next
    // turn of the event loop.
    if (QPointer<AppRouter> router = context() ? context()->router : nullptr)
        QMetaObject::invokeMethod(
            router, [router] { if (router) router->go(QStringLiteral("/")); }, Qt::QueuedConnection);
}

}  // namespace tl
