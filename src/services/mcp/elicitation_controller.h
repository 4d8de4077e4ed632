#pragma once
// The one pending MCP elicitation of the application (or none): runs the Elicitation hooks
// before anything is shown, publishes the request for the chat card and the form dialog, ends
// it on the user's answer or a time-out, and runs the ElicitationResult and Notification hooks
// around the answer. Also serves the URL steps that a refused tool call waits for.
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "services/mcp/elicitation.h"

namespace tl {

/// The one-shot answer of the current elicitation: an answer object, an action text, or none.
class McpElicitationCompletion : public QObject {
    Q_OBJECT
public:
    using Value = std::variant<std::monostate, Json, QString>;
    bool isDone() const { return _done; }
    const Value &value() const { return _value; }
    /// Completes once; later calls do nothing.
    void complete(Value value);
    QCoro::Task<Value> wait();

Q_SIGNALS:
    void settled();

private:
    bool _done = false;
    Value _value;
};

/// Whether a URL chosen by a server may be opened: https, or http on a loopback host.
bool isOpenableElicitationUrl(const QString &url);

class McpElicitationController : public QObject {
    Q_OBJECT
public:
    explicit McpElicitationController(QObject *parent = nullptr);
    ~McpElicitationController() override;

    const std::optional<McpPendingElicitation> &pending() const { return _pending; }
    bool isPending() const { return _pending.has_value(); }
    /// Whether the pending elicitation is the URL step of a refused tool call.
    bool isRetryStep() const { return _retry; }

    QCoro::Task<std::optional<Json>> handle(McpElicitationRequest request, QString serverName);
    void submit(Json content);
    void cancel();
    void confirmUrlOpened();
    void confirmUrlCompleted();
    void completeByElicitationId(const QString &serverName, const QString &elicitationId);
    QCoro::Task<QString> waitUrlCompletion(QString serverName, QString message, QString url,
                                           std::optional<QString> elicitationId);
    void dispose();

    /// The responder that `handleElicitationCreate` takes, bound to this controller.
    McpElicitationResponder responder();

    std::chrono::milliseconds formTimeout{60000};
    std::chrono::milliseconds urlTimeout{300000};

Q_SIGNALS:
    /// The pending elicitation was published, changed or cleared.
    void pendingChanged();

private:
    QCoro::Task<std::optional<Json>> _runElicitationHooks(std::optional<QString> elicitationId, QString message,
                                                          McpElicitationMode mode, QString serverName,
                                                          std::optional<QString> url, std::optional<Json> requestedSchema);
    QCoro::Task<Json> _applyResultHooks(Json response, McpPendingElicitation pending);
    QCoro::Task<void> _notifyElicitationResponse(QString serverName, QString action);
    void _publish(std::optional<McpPendingElicitation> pending);
    void _startTimer(std::chrono::milliseconds limit, McpElicitationCompletion::Value onTimeout);
    void _finish(McpElicitationCompletion::Value result);
    /// Finishes the elicitation the completion belongs to: the current one is cleared; one
    /// replaced meanwhile only gets its answer.
    void _finishFor(const std::shared_ptr<McpElicitationCompletion> &completion, McpElicitationCompletion::Value result);
    void _finishWithResultHooks(Json response, McpPendingElicitation pending);
    void _finishRetryWithHooks(QString action, McpPendingElicitation pending);
    QCoro::Task<void> _resultHooksThenFinish(Json response, McpPendingElicitation pending,
                                             std::shared_ptr<McpElicitationCompletion> completion, bool retry);
    /// Whether the user has already answered the current elicitation (its hooks are running).
    bool _answered() const;

    std::optional<McpPendingElicitation> _pending;
    std::shared_ptr<McpElicitationCompletion> _completion;
    std::shared_ptr<McpElicitationCompletion> _answeredCompletion;
    QTimer _timer;
    McpElicitationCompletion::Value _onTimeout;
    bool _retry = false;
    bool _disposed = false;
};

/// The controller of the application, made on first use.
McpElicitationController &mcpElicitationController();

}  // namespace tl
