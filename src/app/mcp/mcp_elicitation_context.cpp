/*
 * Exposes the pending MCP elicitation and the progress of running MCP calls to QML. Each
 * pendingChanged from the controller rebuilds a form helper and a list of field maps, while the
 * simple getters read the controller directly. Answers flow the other way: typed values go through
 * the form's checks and only then to the controller, and an error text comes back instead when a
 * check fails. Both contexts hold plain references, so the controller and the reporter must
 * outlive them.
 */
#include "mcp/mcp_elicitation_context.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QUrl>

#include "app/engine_contexts.h"
#include "services/mcp/elicitation_controller.h"
#include "services/mcp/progress_reporter.h"
#include "services/mcp/ui/mcp_elicitation_form.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// The string case leaves the switch instead of returning, so a value outside the enumerators also
// ends up as "string".
QString elicitationFieldTypeName(McpElicitationFieldType type) {
    switch (type) {
    case McpElicitationFieldType::number: return QStringLiteral("number");
    case McpElicitationFieldType::integer: return QStringLiteral("integer");
    case McpElicitationFieldType::boolean: return QStringLiteral("boolean");
    case McpElicitationFieldType::string: break;
    }
    return QStringLiteral("string");
}

// The three lists are parallel to the request's fields, the shape initialValues() gives: each has
// a slot for every field, used or not. For a text field followed by a boolean, QML sends texts
// ["Ann", ""] and booleans [false, true]. Lengths are not checked or padded here, and a missing
// key gives an empty list.
McpFormValues elicitationValuesFrom(const QVariantMap &values) {
    McpFormValues out;
    for (const QVariant &v : values.value(QStringLiteral("texts")).toList()) out.texts.push_back(v.toString());
    for (const QVariant &v : values.value(QStringLiteral("booleans")).toList()) out.booleans.push_back(v.toBool());
    for (const QVariant &v : values.value(QStringLiteral("choices")).toList()) out.choices.push_back(v.toString());
    return out;
}

}  // namespace

McpElicitationContext::McpElicitationContext(McpElicitationController &controller, QObject *parent)
    : QObject(parent), _controller(controller) {
    connect(&_controller, &McpElicitationController::pendingChanged, this, &McpElicitationContext::_refresh);
    // Picks up a request that was already pending before the connection was made; without this
    // call it would stay hidden until the next pendingChanged.
    _refresh();
}

// Defined here because the header only forward-declares McpElicitationForm, and unique_ptr needs
// the complete type to delete it.
McpElicitationContext::~McpElicitationContext() = default;

McpElicitationContext *McpElicitationContext::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrMake<McpElicitationContext>(engine,
                                                      [engine] { return new McpElicitationContext(mcpElicitationController(), engine); });
}

// Old fields and form are dropped first, so with nothing pending both stay empty. Any
// pendingChanged replaces the whole list, which puts the initial values back in it.
void McpElicitationContext::_refresh() {
    _fields.clear();
    _form.reset();
    if (const auto &p = _controller.pending()) {
        _form = std::make_unique<McpElicitationForm>(*p);
        const McpFormValues initial = _form->initialValues();
        for (std::size_t i = 0; i < p->fields.size(); ++i) {
            const McpElicitationField &f = p->fields[i];
            // The kind picks the editor to show, while the type written below is the declared
            // value type; the two are independent keys in the map.
            const McpFormFieldKind kind = McpElicitationForm::kindOf(f);
            QVariantMap m;
            m[QStringLiteral("name")] = f.name;
            m[QStringLiteral("label")] = McpElicitationForm::label(f);
            m[QStringLiteral("description")] = f.description.value_or(QString());
            m[QStringLiteral("kind")] = kind == McpFormFieldKind::boolean ? QStringLiteral("boolean")
                                        : kind == McpFormFieldKind::choice ? QStringLiteral("choice")
                                                                           : QStringLiteral("text");
            m[QStringLiteral("type")] = elicitationFieldTypeName(f.type);
            m[QStringLiteral("choices")] = f.enumValues.value_or(QStringList());
            m[QStringLiteral("text")] = initial.texts[i];
            m[QStringLiteral("checked")] = bool(initial.booleans[i]);
            m[QStringLiteral("choice")] = initial.choices[i];
            _fields << m;
        }
    }
    // Emitted last, and also when nothing is pending, so that handlers reading the properties find
    // the fields and the form already in step with the controller.
    Q_EMIT changed();
}

bool McpElicitationContext::pending() const { return _controller.isPending(); }
QString McpElicitationContext::mode() const {
    return _controller.pending() ? mcpElicitationModeName(_controller.pending()->mode) : QString();
}
QString McpElicitationContext::serverName() const { return _controller.pending() ? _controller.pending()->serverName : QString(); }
QString McpElicitationContext::message() const { return _controller.pending() ? _controller.pending()->message : QString(); }
QString McpElicitationContext::url() const {
    return _controller.pending() ? _controller.pending()->url.value_or(QString()) : QString();
}
QString McpElicitationContext::urlHost() const { return QUrl(url()).host(); }
// Uses the same test as openUrl(), so what the interface offers and what the call accepts agree.
bool McpElicitationContext::urlOpenable() const { return isOpenableElicitationUrl(url()); }
bool McpElicitationContext::waiting() const { return _controller.pending() && _controller.pending()->opened; }

void McpElicitationContext::cancel() { _controller.cancel(); }

bool McpElicitationContext::openUrl() {
    const QString target = url();
    // A server chooses this address: only secure pages (or this machine's) are opened.
    if (!isOpenableElicitationUrl(target)) return false;
    // The address was copied into target beforehand, so opening it does not depend on what the
    // controller does to the pending request in this call. The true returned below means the
    // address was accepted, not that a browser appeared.
    _controller.confirmUrlOpened();
    QDesktopServices::openUrl(QUrl(target));
    return true;
}

void McpElicitationContext::confirmCompleted() { _controller.confirmUrlCompleted(); }

// QML passes a signed index, so both bounds are tested before the cast to size_t. With two fields,
// -1 and 2 both return the empty text, which reads the same as "no error".
QString McpElicitationContext::textFieldError(int index, const QString &text) const {
    if (!_form || index < 0 || index >= int(_form->pending().fields.size())) return {};
    return McpElicitationForm::checkText(_form->pending().fields[std::size_t(index)], text);
}

QString McpElicitationContext::choiceFieldError(int index, const QString &choice) const {
    if (!_form || index < 0 || index >= int(_form->pending().fields.size())) return {};
    return McpElicitationForm::checkChoice(_form->pending().fields[std::size_t(index)], choice);
}

QString McpElicitationContext::formJson(const QVariantMap &values) const {
    return _form ? _form->toJsonText(elicitationValuesFrom(values)) : QString();
}

QString McpElicitationContext::jsonError(const QString &text) const { return _form ? _form->checkJson(text) : QString(); }

// The values are collected once, and the very object that passed the schema check is submitted. An
// empty result also comes back when no form is pending. _form is not touched after submit(), since
// a pendingChanged raised from there would replace it.
QString McpElicitationContext::submitForm(const QVariantMap &values) {
    if (!_form) return {};
    const Json collected = _form->collect(elicitationValuesFrom(values));
    const QString error = _form->schemaErrorOfForm(collected);
    if (!error.isEmpty()) return error;
    _controller.submit(collected);
    return {};
}

QString McpElicitationContext::submitJson(const QString &text) {
    if (!_form) return {};
    const QString error = _form->checkJson(text);
    if (!error.isEmpty()) return error;
    // Nothing here catches an exception from the parse, so checkJson() has to turn bad text away
    // first.
    _controller.submit(parseJsonOrThrow(text.trimmed()));
    return {};
}

McpProgressContext::McpProgressContext(McpProgressReporter &reporter, QObject *parent) : QObject(parent), _reporter(reporter) {
    // Only the signal is forwarded; no copy of the state is kept, and entries() builds a new map
    // at each read.
    connect(&_reporter, &McpProgressReporter::stateChanged, this, &McpProgressContext::entriesChanged);
}

McpProgressContext *McpProgressContext::create(QQmlEngine *, QJSEngine *) {
    // One parentless instance serves every engine in the process. C++ ownership keeps an engine
    // from deleting it, which would leave this static pointer dangling for the next engine.
    static McpProgressContext *context = new McpProgressContext(mcpProgressReporter());
    QJSEngine::setObjectOwnership(context, QJSEngine::CppOwnership);
    return context;
}

QVariantMap McpProgressContext::entries() const {
    QVariantMap out;
    const auto &state = _reporter.state();
    for (auto it = state.begin(); it != state.end(); ++it) {
        QVariantMap e;
        // A double matches JavaScript's number type and holds present-day milliseconds (about
        // 1.7e12) exactly, as whole numbers are exact up to 2^53.
        e[QStringLiteral("startedAt")] = double(it->startedAt.toMSecsSinceEpoch());
        // An absent value becomes an invalid QVariant, which QML sees as undefined, so a progress
        // of 0 stays distinct from no progress reported.
        e[QStringLiteral("progress")] = it->progress ? QVariant(*it->progress) : QVariant();
        e[QStringLiteral("total")] = it->total ? QVariant(*it->total) : QVariant();
        e[QStringLiteral("message")] = it->message ? QVariant(*it->message) : QVariant();
        e[QStringLiteral("cancelRequested")] = it->cancelRequested;
        out.insert(it.key(), e);
    }
    return out;
}

void McpProgressContext::cancel(const QString &toolCallId) { _reporter.cancel(toolCallId); }

}  // namespace tl
