#pragma once
// What the interface sees of MCP: the pending elicitation (for the chat card and the form
// dialog) with the operations that answer it, and the progress entries of running MCP calls
// (for the tool cards) with their cancel.
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace tl {

class McpElicitationController;
class McpElicitationForm;
class McpProgressReporter;

class McpElicitationContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(McpElicitation)
    QML_SINGLETON
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString serverName READ serverName NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString url READ url NOTIFY changed)
    Q_PROPERTY(QString urlHost READ urlHost NOTIFY changed)
    Q_PROPERTY(bool urlOpenable READ urlOpenable NOTIFY changed)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    /// One map per field: name, label, description, kind ("text", "boolean", "choice"),
    /// type ("string", "number", "integer", "boolean"), choices, and the initial text,
    /// checked and choice.
    Q_PROPERTY(QVariantList fields READ fields NOTIFY changed)
public:
    explicit McpElicitationContext(McpElicitationController &controller, QObject *parent = nullptr);
    ~McpElicitationContext() override;
    /// The context handed to the engine; an engine handed none makes its own over the
    /// application's elicitation controller.
    static McpElicitationContext *create(QQmlEngine *engine, QJSEngine *);

    bool pending() const;
    QString mode() const;
    QString serverName() const;
    QString message() const;
    QString url() const;
    QString urlHost() const;
    bool urlOpenable() const;
    bool waiting() const;
    QVariantList fields() const { return _fields; }

    Q_INVOKABLE void cancel();
    /// Opens the URL in the system browser when it is one a server may have opened (https, or
    /// http on this machine), after telling the controller it was opened. False when refused.
    Q_INVOKABLE bool openUrl();
    Q_INVOKABLE void confirmCompleted();

    // The dialog's checks and submissions; `values` holds "texts", "booleans", "choices" lists.
    Q_INVOKABLE QString textFieldError(int index, const QString &text) const;
    Q_INVOKABLE QString choiceFieldError(int index, const QString &choice) const;
    Q_INVOKABLE QString formJson(const QVariantMap &values) const;
    Q_INVOKABLE QString jsonError(const QString &text) const;
    /// Validates the form's values against the schema: the red box's text, or "" once submitted.
    Q_INVOKABLE QString submitForm(const QVariantMap &values);
    /// Submits the JSON source (checked first): the JSON editor's message, or "" once submitted.
    Q_INVOKABLE QString submitJson(const QString &text);

Q_SIGNALS:
    void changed();

private:
    void _refresh();
    McpElicitationController &_controller;
    std::unique_ptr<McpElicitationForm> _form;
    QVariantList _fields;
};

class McpProgressContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(McpProgress)
    QML_SINGLETON
    /// Tool-call id -> {startedAt (ms), progress, total, message, cancelRequested}.
    Q_PROPERTY(QVariantMap entries READ entries NOTIFY entriesChanged)
public:
    explicit McpProgressContext(McpProgressReporter &reporter, QObject *parent = nullptr);
    static McpProgressContext *create(QQmlEngine *, QJSEngine *);
    QVariantMap entries() const;
    Q_INVOKABLE void cancel(const QString &toolCallId);

Q_SIGNALS:
    void entriesChanged();

private:
    McpProgressReporter &_reporter;
};

}  // namespace tl
