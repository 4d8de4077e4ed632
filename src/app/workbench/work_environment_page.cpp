/*
 * Turns the state of a work environment manager into the texts, icons and button states of a
 * deployment page, offers that deployment once from the main page, and backs a page with the LSP
 * switch. The deployment model stores no stage: stageOf derives it from the manager on each read,
 * and the manager's changed signal is passed on as the model's own. Refreshing and deploying run
 * as coroutines that guard the page with a QPointer, because it may be closed during a wait. Their
 * failures appear as toasts, while a failed offer is only logged.
 */
#include "work_environment_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>
#include <QtQml/qqmlengine.h>

#include <cmath>

#include <qcoro/qcorosignal.h>

#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/main_page.h"
#include "app/router.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/work_environment/work_environment_manager.h"
#include "utils/log.h"

namespace tl {
namespace {

// stage() uses the enumerator's number as an index into its table of names, so a new or moved
// stage must take the same position there.
enum class Stage { notInstalled, installing, done, ready, needsRepair, failed };

// The first match wins: a running deployment hides an older error, and a completion time gives
// done before enabled() is looked at. An error alone does not decide the stage: with an enabled
// environment it means needsRepair, without one failed. An empty error string counts as no error.
Stage stageOf(const WorkEnvironmentManager &m) {
    if (m.deploying()) return Stage::installing;
    if (m.completedAt()) return Stage::done;
    const bool hasError = m.error() && !m.error()->isEmpty();
    if (m.enabled()) return hasError ? Stage::needsRepair : Stage::ready;
    return hasError ? Stage::failed : Stage::notInstalled;
}

// Without a manager (no context yet) the page shows the state of nothing installed.
Stage stageOf(const WorkEnvironmentManager *m) { return m ? stageOf(*m) : Stage::notInstalled; }

const QString promptText = QStringLiteral(
    "下载Python/uv、Node、常用命令、文档转换工具及依赖，安装在应用私有目录，不修改系统Python/Shell配置；后续可由AI扩展。部分组件可能触发系统授权。");

// A TlError is asked for its own message; for other exceptions what() is read as UTF-8.
QString errorText(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromUtf8(e.what());
}

}  // namespace

// Only two states of the manager count here, so an enabled environment with an error still reads
// "已就绪" and a failed first installation "未部署".
QString workEnvironmentSummary(const WorkEnvironmentManager &manager) {
    if (manager.deploying()) return QStringLiteral("部署中");
    return manager.enabled() ? QStringLiteral("已就绪") : QStringLiteral("未部署");
}

std::function<QString()> workEnvironmentSummaryOf(WorkEnvironmentManager *manager) {
    // The callable holds a QPointer, not the raw pointer, so it may outlive the manager.
    return [m = QPointer<WorkEnvironmentManager>(manager)] {
        return m ? workEnvironmentSummary(*m) : QStringLiteral("未部署");
    };
}

// ---- the deployment page ----

WorkEnvironmentDeploymentPageModel::WorkEnvironmentDeploymentPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _groups(std::make_unique<MapListModel>(QList<QByteArray>{"heading", "rows"}, QStringLiteral("heading"))) {
    // The component rows are compared with those shown, so that a progress tick leaves them
    // (and their spinners) alone and only a component whose state moved is drawn again.
    connect(this, &WorkEnvironmentDeploymentPageModel::changed, this, [this] { _groups->setRows(groups()); });
}

// Delegating first means that the row model and its connection exist before the context arrives,
// so the changed() sent by bind() already fills the rows.
WorkEnvironmentDeploymentPageModel::WorkEnvironmentDeploymentPageModel(SettingsContext *context, QObject *parent)
    : WorkEnvironmentDeploymentPageModel(parent) {
    setContext(context);
}

void WorkEnvironmentDeploymentPageModel::bind() {
    // On a rebind the old manager must be cut off first, or its changes would go on redrawing a
    // page that reads from another manager.
    if (_manager) disconnect(_manager, nullptr, this, nullptr);
    _manager = context()->workEnvironment;
    if (_manager) connect(_manager, &WorkEnvironmentManager::changed, this, &WorkEnvironmentDeploymentPageModel::changed);
    Q_EMIT changed();
}

// Closing the page by any other way keeps the finished state until the page is left on purpose.
WorkEnvironmentDeploymentPageModel::~WorkEnvironmentDeploymentPageModel() {
    // leave() sets _left and acknowledges with true itself; without this check the same completion
    // would be acknowledged a second time here.
    if (_manager && !_left) _manager->acknowledgeCompletion(false);
}

QString WorkEnvironmentDeploymentPageModel::stage() const {
    static const char *names[] = {"notInstalled", "installing", "done", "ready", "needsRepair", "failed"};
    return QLatin1String(names[int(stageOf(_manager))]);
}

QString WorkEnvironmentDeploymentPageModel::firstLine(const std::optional<QString> &error) {
    if (!error) return {};
    // Trimming comes first, since an error that begins with a line break would otherwise give an
    // empty line: "\nno space\ncode 1" yields "no space".
    return error->trimmed().section(u'\n', 0, 0);
}

QString WorkEnvironmentDeploymentPageModel::title() const {
    switch (stageOf(_manager)) {
    case Stage::notInstalled: return QStringLiteral("未部署");
    case Stage::installing:
    // During an installation and after a failure the title is the manager's own status text, so it
    // follows what the manager reports.
    case Stage::failed: return _manager ? _manager->status() : QString();
    case Stage::done:
    case Stage::ready: return QStringLiteral("工作环境已就绪");
    case Stage::needsRepair: return QStringLiteral("工作环境需要修复");
    }
    return {};
}

QString WorkEnvironmentDeploymentPageModel::subtitle() const {
    const auto components = _manager ? _manager->components() : std::vector<WorkEnvironmentComponent>{};
    switch (stageOf(_manager)) {
    case Stage::notInstalled: return promptText;
    case Stage::installing: return QStringLiteral("可以离开本页，安装会在后台继续。");
    case Stage::done: return QString::number(components.size()) + QStringLiteral(" 个组件已安装到应用私有目录");
    case Stage::ready: {
        // With 5 of 7 components ready the text is "5 / 7 个组件可用"; with 7 of 7 the total is dropped
        // and it reads "7 个组件可用".
        const auto ready = std::count_if(components.begin(), components.end(),
                                         [](const auto &c) { return c.state == WorkEnvironmentComponentState::ready; });
        if (ready == qsizetype(components.size())) return QString::number(ready) + QStringLiteral(" 个组件可用");
        return QString::number(ready) + QStringLiteral(" / ") + QString::number(components.size()) + QStringLiteral(" 个组件可用");
    }
    case Stage::needsRepair:
    case Stage::failed: return firstLine(_manager ? _manager->error() : std::nullopt);
    }
    return {};
}

QString WorkEnvironmentDeploymentPageModel::icon() const {
    switch (stageOf(_manager)) {
    case Stage::notInstalled: return QStringLiteral("download_for_offline_outlined");
    case Stage::installing: return QStringLiteral("downloading");
    case Stage::done:
    case Stage::ready: return QStringLiteral("check_circle");
    case Stage::needsRepair:
    case Stage::failed: return QStringLiteral("error_outline");
    }
    return {};
}

QString WorkEnvironmentDeploymentPageModel::tone() const {
    switch (stageOf(_manager)) {
    case Stage::notInstalled: return QStringLiteral("grey");
    case Stage::needsRepair: return QStringLiteral("amber");
    case Stage::failed: return QStringLiteral("red");
    // Covers installing, done and ready.
    default: return QStringLiteral("green");
    }
}

double WorkEnvironmentDeploymentPageModel::progress() const {
    const auto p = _manager ? _manager->progress() : std::nullopt;
    // -1 means that no progress is known, which keeps 0 free for a deployment that has just begun.
    // Values outside the range are clamped, so 1.2 gives 1.0.
    return p ? std::clamp(*p, 0.0, 1.0) : -1.0;
}

QString WorkEnvironmentDeploymentPageModel::progressLabel(std::optional<double> progress) {
    if (!progress) return QStringLiteral("准备中");
    // 0.456 becomes 45.6, is rounded to 46 and shown as "46%". Because of the rounding, 0.996
    // already reads "100%".
    return QString::number(std::lround(std::clamp(*progress, 0.0, 1.0) * 100)) + u'%';
}

QString WorkEnvironmentDeploymentPageModel::progressText() const {
    return progressLabel(_manager ? _manager->progress() : std::nullopt);
}

QString WorkEnvironmentDeploymentPageModel::primaryLabel() const {
    switch (stageOf(_manager)) {
    case Stage::notInstalled: return QStringLiteral("安装");
    case Stage::installing: return QStringLiteral("取消安装");
    case Stage::done: return QStringLiteral("完成");
    // The empty label matches primary(), which does nothing in this stage.
    case Stage::ready: return {};
    case Stage::needsRepair: return QStringLiteral("修复");
    case Stage::failed: return QStringLiteral("重试");
    }
    return {};
}

bool WorkEnvironmentDeploymentPageModel::primaryEmphasised() const { return stageOf(_manager) != Stage::installing; }

bool WorkEnvironmentDeploymentPageModel::primaryEnabled() const {
    const Stage s = stageOf(_manager);
    // _deploy() keeps _starting set until the installation ends, so without this exception the
    // cancel button would be disabled for as long as it is needed. In the other stages the flag
    // blocks a second start, for example while the prompt is open.
    if (s == Stage::installing || s == Stage::done) return true;
    return !_starting;
}

bool WorkEnvironmentDeploymentPageModel::detailsShown() const {
    // Until the user toggles, the details follow the stage: open during an installation, closed
    // otherwise. After the first toggle the user's choice holds for the life of this model.
    return _detailsChoice.value_or(stageOf(_manager) == Stage::installing);
}

QVariantList WorkEnvironmentDeploymentPageModel::groups() const {
    using G = WorkEnvironmentComponentGroup;
    // The order here is the order on the page. A component whose group is not in this table would
    // not be shown.
    const std::pair<G, const char *> headings[] = {
        {G::runtime, "运行环境"}, {G::commands, "命令行工具"}, {G::documents, "文档转换"}, {G::archive, "压缩"}};
    // Indexed by the number of the component's state, so the order must match the enumerators of
    // WorkEnvironmentComponentState.
    static const char *states[] = {"pending", "active", "ready", "failed", "missing"};
    const auto components = _manager ? _manager->components() : std::vector<WorkEnvironmentComponent>{};
    QVariantList out;
    for (const auto &[group, heading] : headings) {
        QVariantList rows;
        for (const auto &c : components) {
            if (c.spec.group != group) continue;
            const bool failed = c.state == WorkEnvironmentComponentState::failed;
            // The trailing text is the version, or nothing when it is unknown; a failed component
            // shows "失败" even if it has a version.
            rows << QVariantMap{{"key", c.spec.key},
                                {"label", c.spec.label},
                                {"state", QLatin1String(states[int(c.state)])},
                                {"trailing", failed ? QStringLiteral("失败") : c.version.value_or(QString())}};
        }
        // A group without components is left out, so no heading stands alone.
        if (!rows.isEmpty()) out << QVariantMap{{"heading", QString::fromUtf8(heading)}, {"rows", rows}};
    }
    return out;
}

QString WorkEnvironmentDeploymentPageModel::root() const { return _manager ? _manager->root().value_or(QString()) : QString(); }
bool WorkEnvironmentDeploymentPageModel::deploying() const { return _manager && _manager->deploying(); }
int WorkEnvironmentDeploymentPageModel::logCount() const { return _manager ? int(_manager->logLines().size()) : 0; }

bool WorkEnvironmentDeploymentPageModel::logShown() const {
    if (_logChoice) return *_logChoice;
    const Stage s = stageOf(_manager);
    // Without a choice by the user the log opens by itself only after an error, and only when it
    // has lines to show.
    return (s == Stage::failed || s == Stage::needsRepair) && logCount() > 0;
}

QString WorkEnvironmentDeploymentPageModel::logText() const { return _manager ? _manager->logLines().join(u'\n') : QString(); }

void WorkEnvironmentDeploymentPageModel::opened() {
    if (_manager && !_manager->deploying()) refresh(false);
}

void WorkEnvironmentDeploymentPageModel::primary() {
    if (!_manager) return;
    switch (stageOf(_manager)) {
    case Stage::installing: _manager->cancel(); break;
    case Stage::done: leave(); break;
    case Stage::ready: break;
    // Install, repair and retry are the same operation, so notInstalled, needsRepair and failed
    // all start _deploy().
    default: launchGuarded(this, _deploy()); break;
    }
}

void WorkEnvironmentDeploymentPageModel::toggleDetails() {
    // Negates what is on screen, not the stored choice, so the first press closes details that an
    // installation had opened by itself.
    _detailsChoice = !detailsShown();
    Q_EMIT changed();
}

void WorkEnvironmentDeploymentPageModel::toggleLog() {
    _logChoice = !logShown();
    Q_EMIT changed();
}

void WorkEnvironmentDeploymentPageModel::refresh(bool force) { launchGuarded(this, _refresh(force)); }

QCoro::Task<void> WorkEnvironmentDeploymentPageModel::_refresh(bool force) {
    // Only one refresh runs at a time. A request that arrives meanwhile is dropped, even a forced
    // one during a quiet one.
    if (_refreshing) co_return;
    _refreshing = true;
    Q_EMIT changed();
    QPointer<WorkEnvironmentDeploymentPageModel> self(this);
    try {
        if (QPointer<WorkEnvironmentManager> manager = _manager) co_await manager->refreshInventory(force);
    } catch (const std::exception &e) {
        AppToast::show(QStringLiteral("刷新失败：") + errorText(e), AppToastType::error);
    }
    // The page may have been closed during the wait, and members may be touched only after this
    // check. The error toast above needs no such check because it uses no member.
    if (!self) co_return;
    _refreshing = false;
    Q_EMIT changed();
}

// _starting spans the time from the press to the end of deploy(), including the prompt. While the
// prompt is open the manager is not deploying yet, so its own state could not stop a second start.
QCoro::Task<void> WorkEnvironmentDeploymentPageModel::_deploy() {
    if (!_manager || _starting || _manager->deploying()) co_return;
    _starting = true;
    Q_EMIT changed();
    QPointer<WorkEnvironmentDeploymentPageModel> self(this);
    QPointer<WorkEnvironmentManager> manager = _manager;
    if (!manager->prompted()) {
        // Recorded before the question is put, so a page closed without an answer still counts as
        // having prompted.
        co_await manager->markPrompted();
        if (!self) co_return;
        // Cleared before the signal, not after it: a handler may answer during the emit, and the
        // loop below tests the answer before it waits. The loop is needed because changed() is
        // also sent for progress and toggles, so a wake-up does not prove that an answer came.
        _promptAnswer.reset();
        Q_EMIT promptRequested();
        while (self && !_promptAnswer) co_await qCoro(this, &WorkEnvironmentDeploymentPageModel::changed);
        if (!self) co_return;
        // Declining ends the start without an error and frees the button, so a later press can
        // begin again.
        if (!*_promptAnswer) {
            _starting = false;
            Q_EMIT changed();
            co_return;
        }
    }
    try {
        co_await manager->deploy();
    } catch (const std::exception &e) {
        AppToast::show(QStringLiteral("安装失败：") + errorText(e), AppToastType::error);
    }
    if (!self) co_return;
    _starting = false;
    Q_EMIT changed();
}

void WorkEnvironmentDeploymentPageModel::promptAnswered(bool install) {
    // _deploy() waits on changed(), so the answer has to be stored before the signal wakes it.
    _promptAnswer = install;
    Q_EMIT changed();
}

void WorkEnvironmentDeploymentPageModel::openDirectory() { launchGuarded(this, _openDirectory()); }

QCoro::Task<void> WorkEnvironmentDeploymentPageModel::_openDirectory() {
    try {
        // No member is used after this wait, so unlike _refresh() this coroutine needs no check
        // that the page still exists.
        if (QPointer<WorkEnvironmentManager> manager = _manager) co_await manager->openDirectory();
    } catch (const std::exception &e) {
        AppToast::show(QStringLiteral("打开目录失败：") + errorText(e), AppToastType::error);
    }
}

void WorkEnvironmentDeploymentPageModel::copyPath() {
    if (!_manager || !_manager->root()) return;
    if (auto *clipboard = QGuiApplication::clipboard()) clipboard->setText(*_manager->root());
    _copied = true;
    Q_EMIT changed();
    // With the model as context object, Qt drops the callback if the page is destroyed within the
    // two seconds.
    QTimer::singleShot(2000, this, [this] {
        _copied = false;
        Q_EMIT changed();
    });
}

void WorkEnvironmentDeploymentPageModel::leave() {
    // Set before exitPage, so that the destructor already sees it if leaving the page destroys
    // this model.
    _left = true;
    if (_manager) _manager->acknowledgeCompletion(true);
    if (SettingsContext *settings = context()) settings->exitPage(QStringLiteral("/"));
}

// ---- the first-run offer ----

WorkEnvironmentOffer *WorkEnvironmentOffer::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrOwn<WorkEnvironmentOffer>(engine);
}

void WorkEnvironmentOffer::setManager(WorkEnvironmentManager *manager) { _manager = manager; }

// Wakes promptOnce(), which waits for this signal after asking for the offer.
void WorkEnvironmentOffer::answer(bool install) { Q_EMIT answered(install); }

QCoro::Task<void> WorkEnvironmentOffer::promptOnce(AppRouter *router) {
    if (MainPageOnceFlags::workEnvironmentPromptDone() || !_manager) co_return;
    QPointer<WorkEnvironmentManager> manager = _manager;
    QPointer<WorkEnvironmentOffer> self(this);
    QPointer<AppRouter> guard(router);
    auto mainPageCurrent = [&] { return guard && guard->currentPage() == QStringLiteral("MainPage"); };
    // These checks come before the flag is set, so a call made while another page is current does
    // not use up the one offer of this process.
    if (manager->prompted() || !mainPageCurrent()) co_return;
    // Set before the first wait, so a second call that arrives during initialize() returns at
    // once.
    MainPageOnceFlags::workEnvironmentPromptDone() = true;
    try {
        co_await manager->initialize();
        // The conditions are tested again because the wait may have changed them: the manager may
        // be gone, it may now report an earlier prompt, or the user may have opened another page.
        if (!manager || manager->prompted() || !mainPageCurrent()) co_return;
        co_await manager->markPrompted();
        if (!self) co_return;
        Q_EMIT offerRequested();
        const bool install = co_await qCoro(this, &WorkEnvironmentOffer::answered);
        // By the time the user answers, the manager or the router may have been destroyed, so both
        // are checked before use.
        if (!install || !manager || !guard) co_return;
        guard->pushNamed(QStringLiteral("workbench_work_environment_deployment"));
        // The deployment is not awaited here and is launched with the manager, not this offer, as
        // its object. Its errors therefore go to this callback and not to the catch below.
        launchGuarded(manager, manager->deploy(), [](const QString &error) {
            AppToast::show(QStringLiteral("安装失败：") + error, AppToastType::error);
        });
    } catch (const std::exception &e) {
        // Only logged, without a toast, because the user had not asked for anything when the offer
        // began.
        logLine(QStringLiteral("[work_environment] first prompt failed: ") + errorText(e));
    }
}

// ---- the developer toolkit page ----

DevToolkitPageModel::DevToolkitPageModel(SettingsContext *context, QObject *parent) : DevToolkitPageModel(parent) { setContext(context); }

void DevToolkitPageModel::bind() {
    // The selected pair covers both properties: the switch reads lspEnabled, and the notice also
    // depends on which plugins are enabled. Without settings, false and an empty map take their
    // place.
    context()->followSettings(
        this, [](const UserSettings *s) { return s ? std::make_tuple(s->lspEnabled, s->enabledPlugins) : std::make_tuple(false, OrderedMap<bool>()); },
        [this] { Q_EMIT changed(); });
}

bool DevToolkitPageModel::lspEnabled() const {
    const UserSettingsPtr settings = userSettings();
    return settings && settings->lspEnabled;
}

void DevToolkitPageModel::setLspEnabled(bool enabled) {
    UserSettingsController *controller = userSettingsController();
    // An unchanged value returns early, so a control that writes back what it has just read causes
    // no update.
    if (!controller || enabled == lspEnabled()) return;
    controller->update([enabled](const UserSettingsPtr &current) {
        // The current settings are shared, so the change is made on a copy and other holders keep
        // a consistent object.
        auto next = std::make_shared<UserSettings>(*current);
        next->lspEnabled = enabled;
        return next;
    });
    Q_EMIT changed();
}

// The notice appears while LSP is on but no enabled plugin brings a language server. Without a
// user id no plugins can be looked up, so it is shown; a missing provider counts as an empty list.
// One enabled plugin whose lspServers is present and not null is enough to hide it.
bool DevToolkitPageModel::showNotice() const {
    if (!lspEnabled()) return false;
    const std::optional<QString> userId = context() ? context()->userId() : std::nullopt;
    if (!userId) return true;
    const LoadedPluginsProvider *plugins = scopeInputs().plugins;
    for (const LoadedPlugin &plugin : plugins ? plugins->pluginsOf(*userId) : QList<LoadedPlugin>())
        if (plugin.enabled && plugin.manifest.lspServers && !plugin.manifest.lspServers->is_null()) return false;
    return true;
}

void DevToolkitPageModel::leave() {
    if (SettingsContext *settings = context()) settings->exitPage(QStringLiteral("/"));
}

void DevToolkitPageModel::openMarketplace() {
    if (SettingsContext *settings = context()) settings->openLocation(QStringLiteral("/settings/plugins/marketplace"));
}

}  // namespace tl
