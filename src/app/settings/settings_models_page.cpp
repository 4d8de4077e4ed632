/*
 * Feeds the models page with a catalogue of built-in and custom models and applies its switches,
 * deletions and auxiliary-model choice. Control starts in bind, which follows the settings,
 * watches the user's custom-model rows and starts a load. Loads are coroutines that write their
 * results into shared members and then emit changed, and that signal rebuilds both row lists. A
 * serial number decides which of several overlapping loads may write. Switches go through the free
 * function toggleEnabledModel, which works out the list to store or a refusal, while the enabled
 * state itself is read back from the user settings and not kept here.
 */
#include "app/settings/settings_models_page.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/settings/custom_model_editor.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "bootstrap/model_access.h"
#include "services/api/model_catalog_repository.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/sync_scope.h"
#include "utils/model/model_selection.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/log.h"

namespace tl {

// Works on values alone, so the rules hold without a page. With catalogue a, b, c and an empty
// stored list, switching b off starts from the full catalogue and returns a, c.
ModelToggleOutcome toggleEnabledModel(const QStringList &catalogueIds, const QStringList &enabledIds,
                                      const std::optional<QString> &defaultAuxiliaryId, const QString &modelId, bool value) {
    // Refused up front because the last step would put the default back anyway: the switch would
    // seem to work yet change nothing, and no reason would be given.
    if (!value && defaultAuxiliaryId && modelId == *defaultAuxiliaryId)
        return {std::nullopt, QStringLiteral("系统默认辅助模型不可关闭")};
    QStringList ids;
    // An empty stored list has to be expanded to the catalogue before one model can be taken out
    // of it. Copying id by id also drops duplicates, which would otherwise make the count below
    // too high.
    for (const QString &id : enabledIds.isEmpty() ? catalogueIds : enabledIds)
        if (!ids.contains(id)) ids << id;
    if (value) {
        if (!ids.contains(modelId)) ids << modelId;
    } else {
        // With only a stored, switching a off is refused, because an empty result would read as
        // "every model enabled", the opposite of what was asked.
        if (ids.size() <= 1) return {std::nullopt, QStringLiteral("至少保留一个启用模型")};
        ids.removeAll(modelId);
    }
    // Covers a stored list that lacks the default: from a, b with default d, switching a off
    // leaves b, and this step makes it b, d.
    if (defaultAuxiliaryId && !ids.contains(*defaultAuxiliaryId)) ids << *defaultAuxiliaryId;
    return {ids, QString()};
}

QString protocolLabel(AiModelProtocol protocol) {
    // Any protocol other than varavavav gets the OpenAI-compatible label, so a value added to the
    // enum needs its own case here if that label does not fit.
    return protocol == AiModelProtocol::varavavav ? QStringLiteral("Varavavav（Zazova）") : QStringLiteral("OpenAI 兼容");
}

QString customModelSubtitle(const AiModel &model) {
    // A model whose chat() throws gets an empty subtitle, so one such model does not stop the rows
    // of the others from being built.
    try {
        const AiSubModel &chat = model.chat();
        return QStringLiteral("协议：") + protocolLabel(chat.protocol) + QStringLiteral(" · 模型：") + chat.model;
    } catch (const std::exception &) {
        return {};
    }
}

SettingsModelsPageModel::SettingsModelsPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _builtinModelsRows(new MapListModel({"id", "name", "custom", "enabled", "locked", "subtitle"}, QStringList{QStringLiteral("id")}, this)),
      _customModelsRows(new MapListModel({"id", "name", "custom", "enabled", "locked", "subtitle"}, QStringList{QStringLiteral("id")}, this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &SettingsModelsPageModel::changed, this, &SettingsModelsPageModel::showRows);
    // Nothing has emitted changed yet, so the first fill is done by hand. showRows does not emit
    // changed itself, which keeps the connection above from looping.
    showRows();
}

SettingsModelsPageModel::SettingsModelsPageModel(SettingsContext *context, QObject *parent) : SettingsModelsPageModel(parent) {
    // The delegated constructor has already created both row models and made the connection, so a
    // changed emitted from here on finds them ready.
    setContext(context);
}

void SettingsModelsPageModel::bind() {
    SettingsContext *context = this->context();
    // The selector keeps missing settings (nullopt) apart from an empty list, which is a real
    // value meaning that every model is enabled.
    context->followSettings(
        this, [](const UserSettings *s) { return s ? std::make_optional(s->ai.enabledModelIds) : std::nullopt; },
        [this] { Q_EMIT changed(); });
    // Another scope can mean another user and another sync engine, so the watch is moved before
    // the catalogue is loaded for the new scope.
    connect(context, &SettingsContext::scopeChanged, this, [this] {
        watchCustomModels();
        load(false);
    });
    watchCustomModels();
    load(true);  // read afresh at every opening: another device may have changed the custom models
    showRows();
}

void SettingsModelsPageModel::showRows() {
    _builtinModelsRows->setRows(builtinModels());
    _customModelsRows->setRows(customModels());
}

// The engine can outlive the page, so the watch has to be taken back here or it would stay
// registered under this page's key.
SettingsModelsPageModel::~SettingsModelsPageModel() { unwatchCustomModels(); }

void SettingsModelsPageModel::unwatchCustomModels() {
    // The engine is held by a QPointer, so one that was destroyed first reads as null and is
    // skipped. Clearing it afterwards makes a second call do nothing.
    if (_engine && !_watchKey.isEmpty()) _engine->unwatch(_watchKey);
    _engine.clear();
}

void SettingsModelsPageModel::watchCustomModels() {
    // Comes before the early return below, so that signing out also ends the previous user's
    // watch.
    unwatchCustomModels();
    const SettingsScopeInputs scope = scopeInputs();
    DataSyncEngine *engine = scope.syncEngine;
    if (!engine || scope.userId.isEmpty()) return;
    _engine = engine;
    // The page's address in hexadecimal makes the key differ between two pages alive at once on
    // the same engine, so neither removes the other's watch.
    _watchKey = QStringLiteral("settingsModelsPage:") + QString::number(quintptr(this), 16);
    QPointer<SettingsModelsPageModel> self(this);
    // A change (or, while the channels are down, the poll tick) reads the catalogue again.
    engine->watch(_watchKey, {TableWatch{QStringLiteral("cc_user_custom_models"), TableWatchEvent::all,
                                         std::make_pair(QStringLiteral("user_id"), scope.userId)}},
                  [self](const QString &) {
                      if (self) self->load(true);
                  });
}

QString SettingsModelsPageModel::helpText() {
    return QStringList{
        QStringLiteral("这一页管模型。"),
        QString(),
        QStringLiteral("· 开关：这个模型能不能在聊天里被选到。"),
        QStringLiteral("· 切换当前模型：在聊天输入框左边的模型按钮里选。"),
        QStringLiteral("· 自定义模型点「···」可改可删，或点下方按钮接自己的接口。"),
        QStringLiteral("· 至少要留一个模型能用；系统默认的模型不能关。"),
        QString(),
        QStringLiteral("【高级】"),
        QStringLiteral("· 辅助模型：管后台的小活（挑记忆、判危险、写离席总结、起标题等）。可选任意模型，也可以选成主模型本身；不选就用平台默认；用不了就自动跳过，不影响聊天。挑个便宜快的就行。"),
        QStringLiteral("· 生成参数覆盖：打开后可手动调温度，越大回答越随机。不确定就别动。"),
    }.join(QLatin1Char('\n'));
}

// Sets the loading state at once and leaves the rest to a coroutine. The previous catalogue stays
// in place while the new one is read, so the rows do not empty during a reload.
void SettingsModelsPageModel::load(bool refresh) {
    const SettingsScopeInputs scope = scopeInputs();
    // Raised before the signed-out return, so that a load still waiting from an earlier scope is
    // discarded even when no new one starts.
    const int serial = ++_loadSerial;
    _state = QStringLiteral("loading");
    _error.clear();
    Q_EMIT changed();
    if (!scope.signedIn() || !scope.models) return;  // signed out: nothing to show until a user signs in
    if (refresh) scope.models->refresh();
    QPointer<SettingsModelsPageModel> self(this);
    QPointer<QObject> owner = scope.owner;
    // The lambda captures nothing and takes what it needs as parameters: those are copied into the
    // coroutine's frame, while captures would live in the lambda object, which is gone once load
    // returns.
    auto run = [](QPointer<SettingsModelsPageModel> self, QPointer<QObject> owner, ModelAccess *access,
                  int serial) -> QCoro::Task<void> {
        std::vector<AiModel> models;
        QString error;
        try {
            auto read = access->availableModels();
            models = co_await std::move(read);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        std::optional<QString> defaultId;
        std::optional<QString> resolvedId;
        // The model access belongs to the scope, and the scope may have been destroyed during the
        // wait above. The owner is therefore checked again before each further call on it.
        if (error.isEmpty() && owner) {
            try {
                auto read = access->defaultSmallFastModelId();
                defaultId = co_await std::move(read);
            } catch (const std::exception &) {
                // An unknown default locks nothing.
            }
        }
        if (error.isEmpty() && owner) {
            try {
                auto read = access->smallFastModel();
                const std::optional<AiModel> resolved = co_await std::move(read);
                if (resolved) resolvedId = resolved->id;
            } catch (const std::exception &) {
                // No auxiliary model in use: the select falls back to the first model.
            }
        }
        // If loads 4 and 5 overlap and 4 ends last, it stops here without touching the state or
        // emitting loadFinished; load 5 reports for both. Nothing may use self before this test.
        if (!self || serial != self->_loadSerial) co_return;
        // The scope went away while no newer load had started, so whatever was read is dropped and
        // the error branch empties the catalogue.
        if (!owner) error = QStringLiteral("Not signed in.");
        if (!error.isEmpty()) {
            self->_state = QStringLiteral("error");
            self->_error = error;
            self->_catalogue.clear();
        } else {
            self->_state = QStringLiteral("loaded");
            self->_catalogue = std::move(models);
            self->_defaultAuxiliaryId = defaultId;
            self->_resolvedAuxiliaryId = resolvedId;
            // Must follow the assignments above, since it decides from the new catalogue and the
            // newly resolved id.
            self->storeShownAuxiliaryModel();
        }
        Q_EMIT self->changed();
        Q_EMIT self->loadFinished();
    };
    launchGuarded(this, run(self, owner, scope.models, serial));
}

void SettingsModelsPageModel::reload() { load(true); }

bool SettingsModelsPageModel::isLocked(const AiModel &model) const {
    // While the default is unknown, no model is locked.
    return _defaultAuxiliaryId && model.id == *_defaultAuxiliaryId;
}

bool SettingsModelsPageModel::isEnabled(const AiModel &model) const {
    // The lock wins over the stored list, so the default shows as on even if the list does not
    // name it.
    if (isLocked(model)) return true;
    const UserSettingsPtr settings = userSettings();
    const QStringList enabled = settings ? settings->ai.enabledModelIds : QStringList();
    // Missing settings are treated like an empty list: the model counts as enabled.
    return enabled.isEmpty() || enabled.contains(model.id);
}

QVariantMap SettingsModelsPageModel::tileFor(const AiModel &model) const {
    const bool custom = model.source == AiModelSource::custom;
    const bool locked = isLocked(model);
    QString subtitle;
    // The lock notice takes the place of the protocol line, so a custom model that is also the
    // default shows the notice. The key hint below is appended in either case.
    if (locked) subtitle = QStringLiteral("系统默认辅助模型，不可关闭");
    else if (custom) subtitle = customModelSubtitle(model);
    // Keys stay on the device they were entered on: a model from another device asks for its key here.
    if (custom && lacksDeviceKey(model)) subtitle += QStringLiteral(" · 此设备尚未保存该模型的 API 密钥");
    return {{QStringLiteral("id"), model.id},          {QStringLiteral("name"), model.displayName},
            {QStringLiteral("custom"), custom},        {QStringLiteral("enabled"), isEnabled(model)},
            {QStringLiteral("locked"), locked},        {QStringLiteral("subtitle"), subtitle}};
}

QVariantList SettingsModelsPageModel::builtinModels() const {
    QVariantList out;
    for (const AiModel &m : _catalogue)
        if (m.source == AiModelSource::builtin) out << tileFor(m);
    return out;
}

QVariantList SettingsModelsPageModel::customModels() const {
    QVariantList out;
    for (const AiModel &m : _catalogue)
        if (m.source == AiModelSource::custom) out << tileFor(m);
    return out;
}

QVariantList SettingsModelsPageModel::auxiliaryOptions() const {
    QVariantList out;
    // The catalogue may still hold an earlier load's models while a new one runs, so the state is
    // tested and not the list.
    if (_state != QStringLiteral("loaded")) return out;
    for (const AiModel &m : _catalogue)
        out << QVariantMap{{QStringLiteral("value"), m.id}, {QStringLiteral("label"), m.displayName}};
    return out;
}

QString SettingsModelsPageModel::auxiliaryModelId() const {
    // The test for an empty catalogue is also what makes front() valid in the last line.
    if (_state != QStringLiteral("loaded") || _catalogue.empty()) return {};
    // A stored choice comes first, then the model resolved by the last load, then the first of the
    // catalogue. The choice is read from the controller at each call, so emitting changed is
    // enough to show a new one.
    if (ModelAccess *access = scopeInputs().models)
        if (const auto chosen = access->smallFastModelController().smallFastModelId()) return *chosen;
    if (_resolvedAuxiliaryId) return *_resolvedAuxiliaryId;
    return _catalogue.front().id;
}

// Nothing is written to the page's own members: the new list goes to the settings controller, and
// the rows read it back from there when changed is emitted.
void SettingsModelsPageModel::toggle(const QString &modelId, bool value) {
    UserSettingsController *controller = userSettingsController();
    const UserSettingsPtr settings = userSettings();
    if (!controller || !settings) return;
    QStringList catalogueIds;
    for (const AiModel &m : _catalogue) catalogueIds << m.id;
    const ModelToggleOutcome outcome =
        toggleEnabledModel(catalogueIds, settings->ai.enabledModelIds, _defaultAuxiliaryId, modelId, value);
    if (!outcome.enabledIds) {
        AppToast::error(outcome.refusal);
        Q_EMIT changed();  // the switch shows the stored state again
        return;
    }
    const QStringList ids = *outcome.enabledIds;
    // The update starts from the settings current at that moment and replaces the one list, so
    // other settings keep their values.
    controller->updateValue([&ids](const UserSettings &current) {
        UserSettings next = current;
        next.ai.enabledModelIds = ids;
        return next;
    });
    Q_EMIT changed();
}

void SettingsModelsPageModel::deleteCustomModel(const QString &modelId) {
    const SettingsScopeInputs scope = scopeInputs();
    // The prefix test keeps built-in ids out and guarantees that the seven characters cut off
    // below are the prefix.
    if (!scope.customModels || !modelId.startsWith(QStringLiteral("custom:"))) return;
    auto run = [](QPointer<SettingsModelsPageModel> self, CustomModelRepository *customModels, QString rowId) -> QCoro::Task<void> {
        try {
            auto remove = customModels->remove(rowId);
            co_await std::move(remove);
        } catch (const std::exception &e) {
            // Not shown on the page; the list stays as it was.
            logLine(QStringLiteral("[settings] deleting a custom model failed: ") + QString::fromUtf8(e.what()));
            // Emitted on failure too, so whoever waits for the action to end is not left waiting.
            // On success it does not wait for the reload, which ends with its own loadFinished.
            if (self) Q_EMIT self->actionFinished();
            co_return;
        }
        if (!self) co_return;
        self->reload();
        Q_EMIT self->actionFinished();
    };
    // The repository works with the bare row id: "custom:" has seven characters, so "custom:42"
    // becomes "42".
    launchGuarded(this, run(QPointer<SettingsModelsPageModel>(this), scope.customModels, modelId.mid(7)));
}

void SettingsModelsPageModel::storeShownAuxiliaryModel() {
    // With neither a choice nor a usable default the select shows the first model; storing it
    // makes the background chores use what the box shows, and keeps the box on it when a newer
    // model is added in front of it.
    ModelAccess *access = scopeInputs().models;
    // A resolved model or an explicit choice, tested on the next line, ends the method, so a
    // user's selection is not overwritten.
    if (!access || _catalogue.empty() || _resolvedAuxiliaryId) return;
    if (access->smallFastModelController().smallFastModelId()) return;
    auto run = [](ModelAccess *access, AiModel model) -> QCoro::Task<void> {
        // Copied first because the model is moved into select, and the log line after the wait
        // still needs the id.
        const QString id = model.id;
        try {
            auto select = access->smallFastModelController().select(std::move(model));
            co_await std::move(select);
            logLine(QStringLiteral("[settings] auxiliary model set to the first model: ") + id);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[settings] storing the auxiliary model failed: ") + QString::fromUtf8(e.what()));
        }
    };
    launchGuarded(this, run(access, _catalogue.front()));
}

void SettingsModelsPageModel::selectAuxiliaryModel(const QString &modelId) {
    ModelAccess *access = scopeInputs().models;
    if (!access) return;
    // The id is looked up in the loaded catalogue, and one that is no longer there is ignored
    // without a message.
    const auto it = std::find_if(_catalogue.begin(), _catalogue.end(), [&](const AiModel &m) { return m.id == modelId; });
    if (it == _catalogue.end()) return;
    // The model is taken by value, so a reload that replaces the catalogue during the wait cannot
    // invalidate it.
    auto run = [](QPointer<SettingsModelsPageModel> self, ModelAccess *access, AiModel model) -> QCoro::Task<void> {
        QString error;
        try {
            // QCoro tasks begin running when called, so select has already done its first part
            // when changed is emitted below, before the result is awaited.
            auto select = access->smallFastModelController().select(std::move(model));
            if (self) Q_EMIT self->changed();  // the choice shows at once
            co_await std::move(select);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // A failure is reported even after the page has closed, a success only while it is open.
        if (!error.isEmpty()) AppToast::error(QStringLiteral("切换辅助模型失败：") + error);
        else if (self) AppToast::success(QStringLiteral("辅助模型已切换"));
        if (!self) co_return;
        // Emitted a second time because the awaited call may have ended differently from what was
        // shown at first, for example after a failure.
        Q_EMIT self->changed();
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<SettingsModelsPageModel>(this), access, *it));
}

// An empty or unknown id, and also the id of a built-in model, opens the editor for a new model.
void SettingsModelsPageModel::prepareEditor(CustomModelEditorModel *editor, const QString &modelId) const {
    if (!editor) return;
    for (const AiModel &m : _catalogue)
        if (m.id == modelId && m.source == AiModelSource::custom) {
            editor->startEditing(m);
            return;
        }
    editor->startAdding();
}

}  // namespace tl
