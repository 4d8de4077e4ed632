/*
 * Holds the inputs of the custom model dialog and turns them into a stored model. startAdding or
 * startEditing fills the fields, the setters change them, and the view learns of it through the
 * one changed signal. save and testConnection hand trimmed copies of the inputs to a coroutine, so
 * edits made while it waits do not reach the running request. The flags _saving, _testing and
 * _open decide what may start and what is still reported once the coroutine resumes.
 */
#include "app/settings/custom_model_editor.h"

#include <QPointer>

#include <map>

#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "services/api/model_catalog_repository.h"
#include "services/api/model_validator.h"
#include "utils/errors.h"

namespace tl {

namespace {
bool editorInputBlank(const QString &text) { return text.trimmed().isEmpty(); }
}  // namespace

bool SubEndpointFields::filled() const { return !editorInputBlank(baseUrl) && !editorInputBlank(key) && !editorInputBlank(model); }

// Trimming happens here and not while typing, so the fields keep the text exactly as entered: "
// abc " stays in the input and "abc" goes into the request.
AiSubModel SubEndpointFields::toSub() const {
    AiSubModel sub;
    sub.protocol = protocol;
    sub.baseUrl = baseUrl.trimmed();
    sub.model = model.trimmed();
    sub.apiKey = key.trimmed();
    return sub;
}

SubEndpointFields SubEndpointFields::from(const AiSubModel &sub) {
    // Aggregate initialization follows the declaration order protocol, baseUrl, key, model. The
    // last three are all strings, so reordering the members would still compile and put values
    // into the wrong inputs.
    return SubEndpointFields{sub.protocol, sub.baseUrl, sub.apiKey, sub.model};
}

CustomModelEditorModel::CustomModelEditorModel(QObject *parent) : SettingsBoundModel(parent) {}

CustomModelEditorModel::CustomModelEditorModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) {
    setContext(context);
}

void CustomModelEditorModel::startAdding() {
    _editingId.reset();
    _mode = CompositeMode::single;
    _name.clear();
    _chat = SubEndpointFields{};
    _vision.reset();
    Q_EMIT changed();
}

void CustomModelEditorModel::startEditing(const AiModel &model) {
    // An id such as "custom:42" gives the row id "42", which save later passes to the repository's
    // update.
    _editingId = model.id.mid(7);  // without "custom:"
    _mode = model.mode;
    _name = model.displayName;
    // A model whose chat endpoint cannot be read still opens for editing, with blank inputs to
    // fill in.
    try {
        _chat = SubEndpointFields::from(model.chat());
    } catch (const std::exception &) {
        _chat = SubEndpointFields{};
    }
    _vision.reset();
    if (model.mode == CompositeMode::multi) {
        // In multi mode _vision must hold a value even when reading it fails, because showsVision
        // needs one to show the block and save refuses to go on without it.
        try {
            _vision = SubEndpointFields::from(model.vision());
        } catch (const std::exception &) {
            _vision = SubEndpointFields{};
        }
    }
    Q_EMIT changed();
}

void CustomModelEditorModel::setMode(const QString &mode) {
    // Any text other than "multi" selects single.
    const CompositeMode next = mode == QStringLiteral("multi") ? CompositeMode::multi : CompositeMode::single;
    if (next == _mode) return;
    _mode = next;
    // The vision endpoint starts as a copy of the chat endpoint; afterwards the two are
    // independent, and switching back to single keeps what it holds.
    if (_mode == CompositeMode::multi && !_vision) _vision = _chat;
    Q_EMIT changed();
}

void CustomModelEditorModel::setName(const QString &name) {
    if (name == _name) return;
    _name = name;
    Q_EMIT changed();
}

void CustomModelEditorModel::setField(const QString &endpoint, const QString &field, const QString &value) {
    // Input for "vision" is dropped while there is no vision endpoint; every endpoint name other
    // than "vision" means the chat endpoint. An unknown field name changes nothing, though changed
    // is still emitted.
    SubEndpointFields *f = endpoint == QStringLiteral("vision") ? (_vision ? &*_vision : nullptr) : &_chat;
    if (!f) return;
    if (field == QStringLiteral("protocol")) f->protocol = aiModelProtocolFromDbValue(value);
    else if (field == QStringLiteral("baseUrl")) f->baseUrl = value;
    else if (field == QStringLiteral("key")) f->key = value;
    else if (field == QStringLiteral("model")) f->model = value;
    Q_EMIT changed();
}

QVariantMap CustomModelEditorModel::fieldsMap(const SubEndpointFields &f) {
    return {{QStringLiteral("protocol"), dbValue(f.protocol)},
            {QStringLiteral("baseUrl"), f.baseUrl},
            {QStringLiteral("key"), f.key},
            {QStringLiteral("model"), f.model}};
}

QVariantMap CustomModelEditorModel::errors() const {
    QVariantMap out;
    // Before the first save attempt the map stays empty, so a new form does not open full of
    // errors.
    if (!_showErrors) return out;
    const QString required = QStringLiteral("必填");
    if (editorInputBlank(_name)) out.insert(QStringLiteral("name"), required);
    auto check = [&](const QString &prefix, const SubEndpointFields &f) {
        if (editorInputBlank(f.baseUrl)) out.insert(prefix + QStringLiteral(".baseUrl"), required);
        if (editorInputBlank(f.key)) out.insert(prefix + QStringLiteral(".key"), required);
        if (editorInputBlank(f.model)) out.insert(prefix + QStringLiteral(".model"), required);
    };
    check(QStringLiteral("chat"), _chat);
    // showsVision also proves that _vision holds a value, which makes the dereference valid.
    if (showsVision()) check(QStringLiteral("vision"), *_vision);
    return out;
}

// Coroutines that resume later test this flag. Nothing sets it back to true, so one instance
// serves one showing of the dialog.
void CustomModelEditorModel::dialogClosed() { _open = false; }

void CustomModelEditorModel::save() {
    if (_saving) return;
    _showErrors = true;
    // Multi mode needs a vision endpoint with all inputs filled. Passing this check is also what
    // allows _vision to be dereferenced further down.
    const bool visionComplete = _mode == CompositeMode::single || (_vision && _vision->filled());
    if (editorInputBlank(_name) || !_chat.filled() || !visionComplete) {
        Q_EMIT changed();
        // saveFinished is emitted for a refused attempt too, so a listener gets an end for it
        // without any request having run.
        Q_EMIT saveFinished();
        return;
    }
    _saving = true;
    _saveError.reset();
    Q_EMIT changed();

    std::map<QString, AiSubModel> endpoints;
    // The repository keys depend on the layout: the same chat inputs are stored under "chat" in
    // single mode and under "chat_tools" next to "vision" in multi mode.
    if (_mode == CompositeMode::single) {
        endpoints.emplace(QStringLiteral("chat"), _chat.toSub());
    } else {
        endpoints.emplace(QStringLiteral("chat_tools"), _chat.toSub());
        endpoints.emplace(QStringLiteral("vision"), _vision->toSub());
    }
    // The lambda captures nothing and takes its data as parameters, because parameters are kept in
    // the coroutine frame while captures would die with the closure when save returns.
    auto run = [](QPointer<CustomModelEditorModel> self, SettingsScopeInputs scope, std::map<QString, AiSubModel> endpoints,
                  QString name, CompositeMode mode, std::optional<QString> rowId) -> QCoro::Task<void> {
        QString error;
        try {
            // Thrown inside the try block, so a missing account or repository ends up in
            // _saveError like a failed write.
            if (!scope.owner || !scope.customModels) throw StateError(QStringLiteral("Not authenticated"));
            if (rowId) {
                auto write = scope.customModels->update(*rowId, std::move(endpoints), name, mode);
                co_await std::move(write);
            } else {
                auto write = scope.customModels->create(std::move(endpoints), name, mode);
                co_await std::move(write);
            }
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // The model may be destroyed while the write is pending. The write itself does not depend
        // on it; only the reporting is left out.
        if (!self) co_return;
        if (error.isEmpty()) {
            // `saving` stays set until the dialog is gone.
            if (self->_open) Q_EMIT self->closeRequested(true);
        } else {
            self->_saveError = error;
            self->_saving = false;
            Q_EMIT self->changed();
        }
        Q_EMIT self->saveFinished();
    };
    launchGuarded(this, run(QPointer<CustomModelEditorModel>(this), scopeInputs(),
                            std::move(endpoints), _name.trimmed(), _mode, _editingId));
}

void CustomModelEditorModel::testConnection() {
    if (_testing || _saving) return;
    _testing = true;
    _testMessage.reset();
    Q_EMIT changed();
    std::optional<AiSubModel> second;
    // The vision endpoint is tested in multi mode only, since it may still hold inputs after a
    // switch back to single.
    if (_mode == CompositeMode::multi && _vision) second = _vision->toSub();
    auto run = [](QPointer<CustomModelEditorModel> self, AiSubModel first, std::optional<AiSubModel> second) -> QCoro::Task<void> {
        auto check = validateModel(std::move(first));
        ModelValidationResult result = co_await std::move(check);
        // The second endpoint is tried only after the first one passed, and its result replaces
        // the first. The message shown therefore belongs to the endpoint that failed, or reports
        // success for both.
        if (result.valid && second) {
            auto again = validateModel(std::move(*second));
            result = co_await std::move(again);
        }
        if (!self) co_return;
        // After the dialog has closed the test state is left as it is, and testFinished alone
        // marks the end.
        if (self->_open) {
            self->_testing = false;
            self->_testOk = result.valid;
            self->_testMessage = result.valid ? QStringLiteral("连接成功") : result.message.value_or(QString());
            Q_EMIT self->changed();
        }
        Q_EMIT self->testFinished();
    };
    launchGuarded(this, run(QPointer<CustomModelEditorModel>(this), _chat.toSub(), second));
}

}  // namespace tl
