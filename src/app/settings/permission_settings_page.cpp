/*
 * Shows and edits permission modes, rules and working directories. attach() takes a copy of the
 * signed-in scope and follows its project, conversation and session rules; rebuild() merges the
 * rule layers into _rules, finds the unreachable ones and emits changed, which refills the row
 * models. Project rules need an asynchronous read, so refreshProject() stores them in
 * _projectRules and calls rebuild() again. User edits become updates for a PermissionUpdateApplier
 * and go through run(), which handles the busy flag, errors and the refresh afterwards.
 */
#include "app/settings/permission_settings_page.h"

#include "app/coding/coding_projects.h"
#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "chat_session/cc_chat_providers.h"
#include "feature_flags.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/state/session_scope.h"
#include "utils/log.h"
#include "utils/permissions/auto_mode_denials_store.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/session_rules_controller.h"
#include "utils/settings/managed_settings.h"
#include "utils/settings/project_meta.h"
#include "utils/settings/project_path_store.h"

namespace tl {

namespace {

// The order in which the cards appear, not the order of precedence: by the help text deny beats
// ask and ask beats allow.
const QStringList kBuckets{QStringLiteral("allow"), QStringLiteral("ask"), QStringLiteral("deny")};

// A name other than "allow" or "deny" falls through to the ask list, so a misspelt bucket is not
// noticed here.
const QList<PermissionRule> &bucketRules(const PermissionRuleSet &set, const QString &bucket) {
    if (bucket == QLatin1String("allow")) return set.allow;
    if (bucket == QLatin1String("deny")) return set.deny;
    return set.ask;
}

bool holdsRule(const PermissionRuleSet &set, const QString &bucket, const PermissionRule &rule) {
    for (const PermissionRule &r : bucketRules(set, bucket))
        if (r.toolName == rule.toolName && r.ruleContent == rule.ruleContent) return true;
    return false;
}

/// The rule lists stored in one settings layer document.
PermissionRuleSet layerRules(const std::optional<Json> &doc) {
    // A layer that is missing, has no permissions or cannot be parsed counts as empty.
    // changeRule() then does not see it as a holder of the rule.
    if (!doc || !doc->is_object() || !doc->contains("permissions")) return {};
    try {
        return PermissionsSettings::fromJson((*doc)["permissions"]).rules();
    } catch (const std::exception &) {
        return {};
    }
}

/// The applier of the page: user settings through the settings controller, the project layers
/// through the settings store, working directories through the projects controller. Session
/// directories are not written from here.
PermissionUpdateApplier makeApplier(const SettingsScopeInputs &scope, SettingsContext *context) {
    PermissionUpdateApplier::Deps deps;
    deps.store = scope.settingsStore;
    // The controller is looked up at the moment of use through a guarded pointer, because the
    // applier lives in coroutines that can outlast the settings context.
    deps.controller = [ctx = QPointer<SettingsContext>(context)]() -> UserSettingsController * {
        return ctx ? ctx->settingsController() : nullptr;
    };
    deps.projects = context && context->codingProjects ? context->codingProjects->controller() : nullptr;
    // Answers with the user the applier was built for, not with whoever is signed in later. It
    // gives no id once the owner is gone or when the id is empty.
    deps.currentUserId = [guard = scope.owner, userId = scope.userId]() -> std::optional<QString> {
        if (!guard || userId.isEmpty()) return std::nullopt;
        return userId;
    };
    return PermissionUpdateApplier(std::move(deps));
}

/// "#AARRGGBB" of a "#RRGGBB" colour at that opacity.
QString withAlpha(const QString &colour, double opacity) {
    // The opacity becomes two hex digits in front of the colour. For "#22C55E" at 0.12, 0.12 * 255
    // = 30.6 rounds to 31, which is 1F, so the result is "#1F22C55E". The field width of 2 with
    // '0' as fill keeps small values at two digits.
    return u'#' + QStringLiteral("%1").arg(qRound(opacity * 255), 2, 16, QLatin1Char('0')).toUpper() + colour.mid(1);
}

}  // namespace

QString ruleBucketLabel(const QString &bucket) {
    if (bucket == QLatin1String("allow")) return QStringLiteral("允许");
    if (bucket == QLatin1String("ask")) return QStringLiteral("询问");
    if (bucket == QLatin1String("deny")) return QStringLiteral("拒绝");
    // An unknown bucket is shown under its own name; ruleBucketColour() likewise has a grey for
    // it.
    return bucket;
}

QString ruleBucketColour(const QString &bucket) {
    if (bucket == QLatin1String("allow")) return QStringLiteral("#22C55E");
    if (bucket == QLatin1String("ask")) return QStringLiteral("#F59E0B");
    if (bucket == QLatin1String("deny")) return QStringLiteral("#EF4444");
    return QStringLiteral("#475569");
}

// The query must already be lower case, since only the rule's text is lowered here. "bash" finds
// Bash(ls:*), while "Bash" would find nothing. bucketCards() prepares its query accordingly.
bool ruleMatchesQuery(const PermissionRule &rule, const QString &query) {
    return query.isEmpty() || permissionRuleValueToString(rule).toLower().contains(query);
}

// The layer is part of the key so that the same rule text in the user and the project layer can
// carry a warning in one and none in the other.
QString unreachableRuleKey(PermissionRuleLayer layer, const PermissionRule &rule) {
    return permissionRuleLayerName(layer) + u'|' + permissionRuleValueToString(rule);
}

// Indexed by key so that bucketCards() can look up each rule directly. When two entries share a
// key, the later one replaces the earlier.
QHash<QString, UnreachableRule> unreachableRuleMap(const PermissionRules &rules) {
    QHash<QString, UnreachableRule> map;
    for (const UnreachableRule &entry : detectUnreachableRules(rules))
        map.insert(unreachableRuleKey(entry.rule.layer, entry.rule.rule), entry);
    return map;
}

// Whole units, rounded down: 59 seconds is "just now", 90 seconds is 1 minute, 7199 seconds is 1
// hour and 90000 seconds is 1 day. A time in the future gives a negative difference and also reads
// as "just now".
QString autoModeDenialAge(const QDateTime &time, const QDateTime &now) {
    const qint64 seconds = time.secsTo(now);
    if (seconds < 60) return QStringLiteral("刚刚");
    if (seconds < 3600) return QString::number(seconds / 60) + QStringLiteral(" 分钟前");
    if (seconds >= 86400) return QString::number(seconds / 86400) + QStringLiteral(" 天前");
    return QString::number(seconds / 3600) + QStringLiteral(" 小时前");
}

// Blank lines vanish and each line loses its outer spaces: "a", an empty line and "  b " give a
// and b. This is the counterpart of the join in bind(), which puts one rule on each line.
QStringList autoRuleLines(const QString &text) {
    QStringList out;
    for (const QString &piece : text.split(u'\n')) {
        const QString line = piece.trimmed();
        if (!line.isEmpty()) out << line;
    }
    return out;
}

// Every value not listed becomes the default mode, so an unknown string can never turn on a more
// permissive one.
PermissionMode parsePermissionModeSegment(const QString &value) {
    if (value == QLatin1String("acceptEdits")) return PermissionMode::acceptEdits;
    if (value == QLatin1String("bypassPermissions")) return PermissionMode::bypassPermissions;
    if (value == QLatin1String("dontAsk")) return PermissionMode::dontAsk;
    if (value == QLatin1String("auto")) return PermissionMode::autoMode;
    return PermissionMode::defaultMode;
}

PermissionSettingsPageModel::PermissionSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _denialsRows(new MapListModel({"title", "age", "reason"}, QStringList{QStringLiteral("title"), QStringLiteral("reason")}, this)),
      _directoriesRows(new MapListModel({"label", "path", "removable"}, QStringList{QStringLiteral("label"), QStringLiteral("path")}, this)),
      _groupsRows(new MapListModel({"key", "title", "editable", "searchable", "empty", "emptyHint"}, QStringLiteral("key"), this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &PermissionSettingsPageModel::changed, this, &PermissionSettingsPageModel::showRows);
    connect(this, &PermissionSettingsPageModel::denialsChanged, this, &PermissionSettingsPageModel::showRows);
    // A first fill without waiting for a signal, so the row models have content even before a
    // context is bound.
    showRows();
}

PermissionSettingsPageModel::PermissionSettingsPageModel(SettingsContext *context, QObject *parent)
    : PermissionSettingsPageModel(parent) {
    setContext(context);
}

void PermissionSettingsPageModel::bind() {
    // The auto-mode fields are filled once; later changes of the settings do not refill them.
    if (const UserSettingsPtr settings = userSettings()) {
        // The lists become text with one rule per line, the form saveAutoRules() splits again.
        _autoAllow = settings->permissions.autoMode.allow.join(u'\n');
        _autoSoftDeny = settings->permissions.autoMode.softDeny.join(u'\n');
        _autoEnvironment = settings->permissions.autoMode.environment.join(u'\n');
    }
    SettingsContext *context = this->context();
    // The unique connection keeps the signal from being forwarded twice should the same store be
    // connected again.
    if (AutoModeDenialsStore *denials = context->autoModeDenials)
        connect(denials, &AutoModeDenialsStore::denialsChanged, this, &PermissionSettingsPageModel::denialsChanged, Qt::UniqueConnection);
    context->followSettings(
        this,
        [](const UserSettings *s) {
            // Permissions feed the user rules and the mode; the projects are included because a
            // renamed project changes the title of its rule group.
            return s ? std::make_optional(std::make_tuple(s->permissions, s->projects)) : std::nullopt;
        },
        [this] { rebuild(); });
    connect(context, &SettingsContext::scopeChanged, this, &PermissionSettingsPageModel::attach);
    attach();
    showRows();
}

// All three lists are computed afresh, whichever signal came. The ages of the denials are fixed at
// this moment and do not advance until the next signal.
void PermissionSettingsPageModel::showRows() {
    _denialsRows->setRows(denials());
    _directoriesRows->setRows(directories());
    _groupsRows->setRows(groups());
}

PermissionSettingsPageModel::~PermissionSettingsPageModel() {
    // Done here because the QObject base would disconnect only after the members of this class are
    // destroyed, and a handler must not run on them in between.
    for (const auto &c : _connections) disconnect(c);
}

bool PermissionSettingsPageModel::autoModeEnabled() { return isAutoModeEnabled(); }

QVariantList PermissionSettingsPageModel::modeSegments() {
    auto segment = [](const char *value, const char *label) {
        return QVariantMap{{QStringLiteral("value"), QString::fromLatin1(value)}, {QStringLiteral("label"), QString::fromLatin1(label)}};
    };
    QVariantList out{segment("default", "Default"), segment("acceptEdits", "Accept Edits"), segment("bypassPermissions", "Bypass")};
    if (isAutoModeEnabled()) out << segment("auto", "Auto");
    return out;
}

// Gives an empty string when the saved mode has no segment, such as "auto" while that feature is
// off, so that no segment is marked as chosen.
QString PermissionSettingsPageModel::selectedMode() const {
    const UserSettingsPtr settings = userSettings();
    const QString mode = settings ? settings->permissions.defaultMode : QStringLiteral("default");
    for (const QVariant &segment : modeSegments())
        if (segment.toMap().value(QStringLiteral("value")).toString() == mode) return mode;
    return QString();
}

// Speaks up only when the open conversation has a mode of its own that differs from the default.
// Each missing link on the way there (user, session, mode) means no note.
QString PermissionSettingsPageModel::sessionModeNote() const {
    if (!_scope.signedIn() || !_scope.sessionScope || _conversationId.isEmpty()) return QString();
    const std::shared_ptr<SessionScope> session = _scope.sessionScope(_conversationId);
    if (!session || !session->permissionMode) return QString();
    const QString mode = permissionModeWireName(*session->permissionMode);
    const UserSettingsPtr settings = userSettings();
    if (mode == (settings ? settings->permissions.defaultMode : QStringLiteral("default"))) return QString();
    QString label = mode;
    for (const QVariant &segment : modeSegments())
        if (segment.toMap().value(QStringLiteral("value")).toString() == mode) label = segment.toMap().value(QStringLiteral("label")).toString();
    // Plan mode is not among the segments, so the loop cannot find a label for it. Other modes
    // without a segment keep their wire name.
    if (mode == QLatin1String("plan")) label = QStringLiteral("Plan mode");
    return QStringLiteral("本会话当前：") + label + QStringLiteral("（上面是默认模式，本会话不跟随它）");
}

QVariantList PermissionSettingsPageModel::denials() const {
    QVariantList out;
    // Taken once before the loop so that all ages refer to the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    const AutoModeDenialsStore *store = context() ? context()->autoModeDenials.data() : nullptr;
    if (!store) return out;
    for (const AutoModeDenial &d : store->denials())
        out << QVariantMap{{QStringLiteral("title"), d.displayName.isEmpty() ? d.toolName : d.displayName},
                           {QStringLiteral("age"), autoModeDenialAge(d.time, now)},
                           {QStringLiteral("reason"), d.reason}};
    return out;
}

QString PermissionSettingsPageModel::projectId() const {
    return _scope.currentProjectId();
}

// The synchronised settings are asked first, then the coding workspace; if neither knows the
// project, its id serves as the name.
QString PermissionSettingsPageModel::projectName() const {
    const QString id = projectId();
    if (const UserSettingsPtr settings = userSettings())
        for (const ProjectMeta &meta : settings->projects)
            if (meta.id == id) return meta.name;
    // A project of this device alone is named in the coding workspace's list.
    if (CodingProjects *projects = context() ? context()->codingProjects.data() : nullptr; projects && projects->activeProjectId() == id)
        return projects->activeName();
    return id;
}

// Also runs from the handlers it connects itself. The old connections and the session's rules
// therefore go first, or each switch of project or conversation would add another set of handlers.
// Signed out, only the cleanup and an empty project layer remain.
void PermissionSettingsPageModel::attach() {
    for (const auto &c : _connections) disconnect(c);
    _connections.clear();
    _sessionRules.reset();
    _scope = scopeInputs();
    _conversationId.clear();
    if (_scope.signedIn()) {
        // The project groups and the directories card are the active project's.
        if (_scope.onActiveProjectChanged) _connections << _scope.onActiveProjectChanged(this, [this] { attach(); });
        if (DurevudChatProviders *chats = _scope.currentChats()) {
            // Has to be known before the session lookup below, which takes the conversation id as
            // its key.
            _conversationId = chats->currentConversationId();
            _connections << connect(chats, &DurevudChatProviders::currentConversationChanged, this, [this] { attach(); });
        }
        if (const std::shared_ptr<SessionScope> session = _scope.sessionScope ? _scope.sessionScope(_conversationId) : nullptr) {
            _sessionRules = session->sessionRules;
            if (_sessionRules)
                _connections << connect(_sessionRules.get(), &SessionRulesController::stateChanged, this,
                                        &PermissionSettingsPageModel::rebuild);
        }
        // The holder follows the project's rows in the backend; a change there is read again.
        if (ProjectSettingsHolder *holder = _scope.projectSettings ? _scope.projectSettings(projectId()) : nullptr)
            _connections << connect(holder, &ProjectSettingsHolder::changed, this, &PermissionSettingsPageModel::refreshProject);
    }
    // The former project's rules are dropped at once, so they do not stand under the new project's
    // name while its own are being read. The rebuild shows the other layers straight away, and
    // refreshProject() adds the project's later.
    _projectRules = PermissionRuleSet();
    rebuild();
    refreshProject();
}

void PermissionSettingsPageModel::refreshProject() {
    std::shared_ptr<SettingsStore> store = _scope.settingsStore;
    const QString userId = _scope.userId;
    if (!store || userId.isEmpty() || projectId().isEmpty()) return;
    auto load = [](QPointer<PermissionSettingsPageModel> self, std::shared_ptr<SettingsStore> store, QString userId, QString project,
                   quint64 generation) -> QCoro::Task<void> {
        // The store goes in by reference, so the coroutine holds a shared pointer to it as a
        // parameter; a sign-out during the read cannot free it.
        auto computing = computeProjectPermissions(*store, userId, project);
        const PermissionsSettings permissions = co_await std::move(computing);
        // Only the newest read may store its result. If project A was asked for as generation 3
        // and project B as generation 4, A's answer is dropped even when it arrives last.
        if (!self || generation != self->_projectGeneration) co_return;
        self->_projectRules = permissions.rules();
        self->rebuild();
    };
    // A failed read is logged and leaves _projectRules as it was.
    launchGuarded(this, load(QPointer<PermissionSettingsPageModel>(this), store, userId, projectId(), ++_projectGeneration),
                  [](const QString &error) { logLine(QStringLiteral("[permissions] project rules unavailable: ") + error); });
}

// Runs after a write to the project layers. The holder is recomputed for its other readers, and
// the page reads the layers itself without waiting for the holder's signal.
void PermissionSettingsPageModel::projectLayersChanged() {
    if (ProjectSettingsHolder *holder = _scope.signedIn() && _scope.projectSettings ? _scope.projectSettings(projectId()) : nullptr)
        holder->recompute();
    refreshProject();
}

// Puts the layers together from what is at hand, without any awaiting, so it can be called after
// each change of a part. A layer without a source stays empty.
void PermissionSettingsPageModel::rebuild() {
    PermissionRules rules;
    rules.session = _sessionRules ? _sessionRules->state() : PermissionRuleSet();
    rules.project = _projectRules;
    if (const UserSettingsPtr settings = userSettings()) rules.user = settings->permissions.rules();
    // The managed settings are loaded on every rebuild and so are current each time; without a
    // file an empty object stands for no policy rules.
    rules.policy = managedPermissionRules(loadManagedFileSettings().value_or(Json::object()));
    // The platform layer holds rules only on mobile and web hosts; the desktop's is empty.
    rules.bundled = bundledDefaultRules();
    _rules = rules;
    // Detection looks at all layers together, so a change in one can add or remove a warning in
    // another. Both members must be set before changed is emitted, as its handlers read them.
    _unreachable = unreachableRuleMap(_rules);
    Q_EMIT changed();
}

// The user and session groups are always present. The project group is left out when there is no
// project or when it is the default sandbox. Search is offered exactly where editing is.
QVariantList PermissionSettingsPageModel::groups() const {
    auto group = [this](const QString &key, const QString &title, bool editable, const QString &emptyHint) {
        return QVariantMap{{QStringLiteral("key"), key},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("editable"), editable},
                           {QStringLiteral("searchable"), editable},
                           {QStringLiteral("empty"), groupRules(key).isEmpty()},
                           {QStringLiteral("emptyHint"), emptyHint}};
    };
    QVariantList out{group(QStringLiteral("user"), QStringLiteral("全局规则"), true, QString())};
    if (!projectId().isEmpty() && projectId() != kDefaultSandboxId)
        out << group(QStringLiteral("project"), QStringLiteral("当前项目规则 · ") + projectName(), true, QString());
    out << group(QStringLiteral("session"), QStringLiteral("本会话规则"), false,
                 QStringLiteral("本对话还没有「本次允许」的规则，聊天时点了就会出现在这里。"));
    return out;
}

// Returns a reference into _rules, which the next rebuild() overwrites; use it at once and do not
// keep it over an await.
const PermissionRuleSet &PermissionSettingsPageModel::groupRules(const QString &group) const {
    return _rules.layer(groupLayer(group));
}

// Any key other than "project" or "session" means the user layer.
PermissionRuleLayer PermissionSettingsPageModel::groupLayer(const QString &group) const {
    if (group == QLatin1String("project")) return PermissionRuleLayer::project;
    if (group == QLatin1String("session")) return PermissionRuleLayer::session;
    return PermissionRuleLayer::user;
}

QVariantList PermissionSettingsPageModel::bucketCards(const QString &group, const QString &query) const {
    // Lowered here because ruleMatchesQuery() expects it; a query of spaces alone becomes empty
    // and matches every rule.
    const QString needle = query.trimmed().toLower();
    const PermissionRuleLayer layer = groupLayer(group);
    QVariantList cards;
    for (const QString &bucket : kBuckets) {
        const QList<PermissionRule> &all = bucketRules(groupRules(group), bucket);
        QVariantList rows;
        for (const PermissionRule &rule : all) {
            if (!ruleMatchesQuery(rule, needle)) continue;
            QVariantMap row{{QStringLiteral("text"), permissionRuleValueToString(rule)}, {QStringLiteral("warning"), false}};
            const auto it = _unreachable.constFind(unreachableRuleKey(layer, rule));
            if (it != _unreachable.constEnd()) {
                row[QStringLiteral("warning")] = true;
                // The warning takes the colour of the rule that gets in the way: red when a deny
                // rule shadows this one, amber otherwise.
                row[QStringLiteral("warningColour")] = ruleBucketColour(it->shadowType == ShadowType::deny ? QStringLiteral("deny")
                                                                                                         : QStringLiteral("ask"));
                row[QStringLiteral("warningText")] = it->reason + QStringLiteral("。") + it->fix;
            }
            rows << row;
        }
        // A bucket without a matching rule gets no card. "total" still counts the whole bucket: of
        // 5 allow rules with 2 matches, the card says 5 and lists 2.
        if (rows.isEmpty()) continue;
        cards << QVariantMap{{QStringLiteral("bucket"), bucket},
                             {QStringLiteral("label"), ruleBucketLabel(bucket)},
                             {QStringLiteral("colour"), ruleBucketColour(bucket)},
                             {QStringLiteral("border"), withAlpha(ruleBucketColour(bucket), 0.3)},
                             {QStringLiteral("tint"), withAlpha(ruleBucketColour(bucket), 0.12)},
                             {QStringLiteral("total"), int(all.size())},
                             {QStringLiteral("rules"), rows}};
    }
    return cards;
}

QString PermissionSettingsPageModel::scopeLabel(const QString &group) const {
    if (group == QLatin1String("project")) return QStringLiteral("项目「") + projectName() + QStringLiteral("」");
    return QStringLiteral("全局");
}

// The first row is the project's root, with a placeholder text when none is set. Only the
// project's additional directories can be removed; the root and those granted for the session are
// read-only here.
QVariantList PermissionSettingsPageModel::directories() const {
    auto row = [](const QString &label, const QString &path, bool removable) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("path"), path}, {QStringLiteral("removable"), removable}};
    };
    const QString root = _scope.signedIn() && _scope.projectRootOf ? _scope.projectRootOf(projectId()) : QString();
    QVariantList out{row(QStringLiteral("根目录"), root.isEmpty() ? QStringLiteral("（未设置）") : root, false)};
    if (const auto paths = _scope.projectPaths ? _scope.projectPaths->lookup(projectId()) : std::nullopt)
        for (const QString &dir : paths->additionalDirs) out << row(QStringLiteral("附加"), dir, true);
    if (_scope.signedIn() && _scope.sessionScope)
        if (const std::shared_ptr<SessionScope> session = _scope.sessionScope(_conversationId); session && session->sessionDirectories)
            for (const QString &dir : *session->sessionDirectories) out << row(QStringLiteral("本次会话"), dir, false);
    return out;
}

void PermissionSettingsPageModel::changeDirectory(const QString &path, bool add) {
    if (path.isEmpty()) return;
    // The applier is a parameter and so lives in the coroutine frame, which keeps it alive while
    // its own task is awaited.
    auto apply = [](PermissionUpdateApplier applier, PermissionUpdate update) -> QCoro::Task<void> {
        auto applying = applier.apply(update);
        co_await std::move(applying);
    };
    const PermissionUpdate update = add ? PermissionUpdate(AddDirectoriesUpdate{projectId(), {path}})
                                        : PermissionUpdate(RemoveDirectoriesUpdate{projectId(), {path}});
    run(apply(makeApplier(_scope, context()), update), false, false);
}

QString PermissionSettingsPageModel::helpText() {
    return QStringLiteral(
        "这一页管的是：AI 替你做事之前，要不要先问你。\n\n"
        "规则有三种处理方式：\n· 允许 —— 直接做，不打扰你\n· 询问 —— 每次先弹窗，你点头才做\n· 拒绝 —— 直接禁止，问都不问\n\n"
        "同一个工具如果好几条规则都能套上，按「拒绝 > 询问 > 允许」的顺序说了算；项目里的规则比全局规则更优先。\n\n"
        "模式是总开关：\n· Default —— 严格按规则来，没有规则的都要问你\n"
        "· Accept Edits —— 在规则之上，修改文件不再逐次询问（限下方「工作目录」里的文件夹）\n"
        "· Bypass —— 什么都不问，全部放行（只有电脑版能开，慎用）\n\n"
        "「本会话规则」是聊天时点「本次允许」攒下的，只在当前这个对话里管用，对话结束自动消失，所以这里只能看、不能改。\n\n"
        "「工作目录」里的文件夹会得到更多信任：电脑版读取里面的文件不用逐次确认，Accept Edits 模式下修改里面的文件也不询问。\n");
}

QString PermissionSettingsPageModel::editorHelpText() {
    return QStringLiteral(
        "规则直接照着下面样子敲，格式是 工具名(内容)：\n\n"
        "只有工具名，不带括号 —— 这个工具的所有用法都按这条处理：\n  Read\n\n"
        "带内容的几个例子：\n"
        "  Bash(ls:*) —— 所有以 ls 开头的命令，* 表示后面随便是什么\n"
        "  Bash(git status) —— 只匹配这一条完整的命令\n"
        "  Read(/Users/你的名字/文档/**) —— 只管这个文件夹里的文件，** 表示任意深的子目录\n"
        "  WebFetch(domain:example.com) —— 只管抓取这个网站\n\n"
        "不知道工具名叫什么，就去聊天里让它试一次，看弹窗里写的是哪个工具。\n\n"
        "拿不准选「询问」：先试跑一次看它想干什么，觉得安全再回来改成「允许」。\n");
}

// The common path of the page's writes. It raises the busy flag, awaits the task and turns an
// exception into text, so the closing steps run after success and failure alike. closesEditor adds
// ruleSubmitted; projectLayers adds another read of the project's rules.
void PermissionSettingsPageModel::run(QCoro::Task<void> task, bool closesEditor, bool projectLayers) {
    _busy = true;
    Q_EMIT busyChanged();
    auto wrapped = [](QPointer<PermissionSettingsPageModel> self, QCoro::Task<void> task, bool closesEditor,
                      bool projectLayers) -> QCoro::Task<void> {
        QString error;
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
            logLine(QStringLiteral("[permissions] applying a change failed: ") + error);
        }
        // The task has been carried through even if the page was closed meanwhile; only the page's
        // own updates are skipped.
        if (!self) co_return;
        self->_busy = false;
        Q_EMIT self->busyChanged();
        // Rebuilt after a failure too, so the page shows what is stored and not what was
        // attempted. The busy flag is already down when ruleSubmitted and actionFinished arrive.
        self->rebuild();
        if (projectLayers) self->projectLayersChanged();
        // The error text is empty after a success; the editor can tell the two apart by it.
        if (closesEditor) Q_EMIT self->ruleSubmitted(error);
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, wrapped(QPointer<PermissionSettingsPageModel>(this), std::move(task), closesEditor, projectLayers));
}

void PermissionSettingsPageModel::pickMode(const QString &value) {
    const UserSettingsPtr settings = userSettings();
    // Auto mode asks for consent until the opt-in is stored. Settings that are not loaded count as
    // no consent.
    if (value == QLatin1String("auto") && (!settings || !settings->permissions.autoModeOptIn)) {
        Q_EMIT autoModeConfirmationNeeded();
        return;
    }
    // Bypass lets every call through without a question, so it is never switched on by one click.
    if (value == QLatin1String("bypassPermissions") && selectedMode() != value) {
        Q_EMIT bypassModeConfirmationNeeded();
        return;
    }
    applyMode(parsePermissionModeSegment(value));
}

void PermissionSettingsPageModel::confirmBypassMode() { applyMode(PermissionMode::bypassPermissions); }

void PermissionSettingsPageModel::applyMode(PermissionMode mode) {
    auto apply = [](PermissionUpdateApplier applier, PermissionMode mode) -> QCoro::Task<void> {
        auto applying = applier.apply(SetModeUpdate{UserSource{}, mode});
        co_await std::move(applying);
    };
    run(apply(makeApplier(_scope, context()), mode));
}

void PermissionSettingsPageModel::confirmAutoMode() {
    auto apply = [](PermissionUpdateApplier applier, QPointer<UserSettingsController> controller) -> QCoro::Task<void> {
        // The consent is stored and flushed before the mode is set. If the flush throws, the mode
        // stays unchanged, so auto mode is not applied ahead of a consent that failed to save.
        // Without loaded settings this step is skipped.
        if (controller && controller->settings()) {
            controller->updateValue([](UserSettings s) {
                s.permissions.autoModeOptIn = true;
                return s;
            });
            auto flushing = controller->flush();
            co_await std::move(flushing);
        }
        auto applying = applier.apply(SetModeUpdate{UserSource{}, PermissionMode::autoMode});
        co_await std::move(applying);
    };
    run(apply(makeApplier(_scope, context()), QPointer<UserSettingsController>(userSettingsController())));
}

void PermissionSettingsPageModel::saveAutoRules(const QString &allow, const QString &softDeny, const QString &environment) {
    auto apply = [](QPointer<PermissionSettingsPageModel> self, PermissionUpdateApplier applier,
                    AutoModeRuleLists lists) -> QCoro::Task<void> {
        auto applying = applier.apply(SetAutoModeRulesUpdate{lists});
        co_await std::move(applying);
        // Reached only if the write did not throw; a failure goes on to run() and is logged there.
        if (self) AppToast::success(QStringLiteral("已保存 Auto 模式规则"));
    };
    run(apply(QPointer<PermissionSettingsPageModel>(this), makeApplier(_scope, context()),
              AutoModeRuleLists{autoRuleLines(allow), autoRuleLines(softDeny), autoRuleLines(environment)}));
}

QCoro::Task<void> PermissionSettingsPageModel::changeRule(QString group, QString bucket, PermissionRule rule,
                                                          std::optional<PermissionRule> replacement, QString newBucket) {
    // Scope, applier and project id are copied before the first await. After it the coroutine uses
    // only its own variables, so a switch of project or a closed page cannot divert the change.
    const SettingsScopeInputs scope = _scope;
    PermissionUpdateApplier applier = makeApplier(scope, context());
    QList<PermissionRuleSource> holders;
    const QString project = projectId();
    if (group == QLatin1String("project")) {
        // The group shows the project and local layers merged: a rule goes from the layer that
        // holds it (the chat's "allow in this project" writes the local one).
        std::shared_ptr<SettingsStore> store = scope.settingsStore;
        const QString userId = scope.userId;
        if (store && !userId.isEmpty()) {
            auto loading = loadProjectLocalLayers(*store, userId, project);
            const ProjectLocalLayers layers = co_await std::move(loading);
            if (holdsRule(layerRules(layers.project), bucket, rule)) holders << ProjectSource{project};
            if (holdsRule(layerRules(layers.local), bucket, rule)) holders << LocalSource{project};
        }
        // If neither layer holds the rule, or the layers could not be read for lack of a store or
        // user, the project layer is the target, so an edit still has a place for its new rule.
        if (holders.isEmpty()) holders << ProjectSource{project};
    } else {
        holders << UserSource{};
    }
    QList<PermissionUpdate> updates;
    // A rule found in both layers is removed from both, otherwise the merged view would go on
    // showing it. The replacement goes to the first holder alone. An edit of such a rule gives
    // three updates: remove from project, remove from local, add to project.
    for (const PermissionRuleSource &source : holders) updates << RemoveRulesUpdate{source, bucket, {rule}};
    // Listed after the removals: if text and bucket were left unchanged, a later removal would
    // name the very rule just added.
    if (replacement) updates << AddRulesUpdate{holders.first(), newBucket, {*replacement}};
    auto applying = applier.applyAll(updates);
    co_await std::move(applying);
}

// Returns false only for blank text, before anything starts. True means that the change is under
// way; its outcome comes later with ruleSubmitted. A non-empty existingText makes it an edit, an
// empty one an addition.
bool PermissionSettingsPageModel::submitRule(const QString &group, const QString &text, const QString &bucket,
                                             const QString &existingText, const QString &existingBucket) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return false;
    const PermissionRule rule = permissionRuleValueFromString(trimmed);
    auto apply = [](QPointer<PermissionSettingsPageModel> self, QCoro::Task<void> change, PermissionRule rule, QString bucket,
                    std::shared_ptr<SettingsStore> projectStore, QString userId, QString project) -> QCoro::Task<void> {
        // If the change throws, the rest is skipped and run() receives the error, so no warning
        // appears for a rule that was not saved.
        co_await std::move(change);
        // Only allow rules are checked for being unreachable; for ask and deny the work ends with
        // the write.
        if (!self || bucket != QLatin1String("allow")) co_return;
        // The warning looks at the layers as they are now, the project's included.
        if (projectStore && !userId.isEmpty()) {
            // run() reads the project's rules only after this task has ended, which would be too
            // late for the check below, so they are read here as well.
            auto computing = computeProjectPermissions(*projectStore, userId, project);
            const PermissionsSettings permissions = co_await std::move(computing);
            if (!self) co_return;
            self->_projectRules = permissions.rules();
        }
        // toastIfUnreachable() judges by _rules, which has to contain the new rule first.
        self->rebuild();
        self->toastIfUnreachable(rule);
    };
    const bool projectGroup = group == QLatin1String("project");
    std::shared_ptr<SettingsStore> projectStore = projectGroup ? _scope.settingsStore : nullptr;
    // This lambda is an ordinary function called on the spot, so capturing by reference is fine;
    // the coroutines it starts receive their data by value.
    QCoro::Task<void> change = [&]() -> QCoro::Task<void> {
        if (!existingText.isEmpty())
            return changeRule(group, existingBucket, permissionRuleValueFromString(existingText), rule, bucket);
        auto add = [](PermissionUpdateApplier applier, PermissionUpdate update) -> QCoro::Task<void> {
            auto applying = applier.apply(update);
            co_await std::move(applying);
        };
        // A new project rule goes to the project layer. The local layer is touched only when an
        // edit or a removal finds the rule there.
        const PermissionRuleSource destination =
            group == QLatin1String("project") ? PermissionRuleSource(ProjectSource{projectId()}) : PermissionRuleSource(UserSource{});
        return add(makeApplier(_scope, context()), AddRulesUpdate{destination, bucket, {rule}});
    }();
    run(apply(QPointer<PermissionSettingsPageModel>(this), std::move(change), rule, bucket, projectStore,
              _scope.userId, projectId()),
        true, projectGroup);
    return true;
}

void PermissionSettingsPageModel::removeRule(const QString &group, const QString &bucket, const QString &text) {
    // Session rules are not removed one by one from here; clearSession() drops them together.
    if (group == QLatin1String("session")) return;
    // Without a replacement changeRule() only removes, so the empty new bucket is never used.
    run(changeRule(group, bucket, permissionRuleValueFromString(text), std::nullopt, QString()), false,
        group == QLatin1String("project"));
}

void PermissionSettingsPageModel::clearSession() {
    // No rebuild() is called here: the page learns of the change through the stateChanged
    // connection made in attach().
    if (_sessionRules) _sessionRules->clear();
}

// Compares tool name and content but not the layer, so an equal rule in another layer can trigger
// the warning too. It stops at the first hit, which limits it to one toast for each saved rule.
void PermissionSettingsPageModel::toastIfUnreachable(const PermissionRule &rule) {
    for (const UnreachableRule &entry : detectUnreachableRules(_rules)) {
        if (entry.rule.rule.toolName != rule.toolName || entry.rule.rule.ruleContent != rule.ruleContent) continue;
        AppToast::warning(entry.reason + QStringLiteral("。") + entry.fix, 4500);
        return;
    }
}

}  // namespace tl
