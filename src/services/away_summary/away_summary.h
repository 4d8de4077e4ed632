#pragma once
// The away recap: one to three sentences added to the transcript five minutes after the
// application went into the background, so that they wait there when the user comes back.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/json.h"

namespace tl {

class OpenAiClient;
class SessionCostAccumulator;
class SessionMemory;

/// Turns messages into OpenAI-form request messages.
using AwaySummaryPacker = std::function<QCoro::Task<Json>(MessageList messages)>;

/// The recap, or none on any error, abort or empty answer. The conversation's notes in `notes`
/// (none: no notes) give it the broader context.
QCoro::Task<std::optional<QString>> generateAwaySummary(SessionCostAccumulator *cost, MessageList messages,
                                                        OpenAiClient *client, AwaySummaryPacker pack,
                                                        std::shared_ptr<const SessionMemory> notes, QString projectId,
                                                        QString sessionId, AbortSignalPtr signal);

/// The recap request's prompt, with the session notes first when there are any.
QString buildAwaySummaryPrompt(const std::optional<QString> &notes);

/// Whether an "away_summary" system message follows the last real user message (neither meta,
/// nor a compact summary, nor a tool delivery, nor a tool result).
bool hasAwaySummaryAfterLastUserMessage(const MessageList &messages);

/// The chat area's recap timing: a timer starts when the application leaves the foreground; when
/// it fires a busy conversation gets a pending mark, an idle one a recap unless it already has
/// one; coming back cancels everything.
class AwayRecapDriver : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> isBusy;
        std::function<MessageList()> messages;
        /// Produces the recap (none: nothing to add).
        std::function<QCoro::Task<std::optional<QString>>(MessageList messages, AbortSignalPtr signal)> generate;
        /// Appends the "away_summary" system message.
        std::function<void(const QString &recap)> append;
    };

    explicit AwayRecapDriver(Hooks hooks, std::chrono::milliseconds delay = std::chrono::seconds(300),
                             QObject *parent = nullptr);

    /// The application left the foreground (hidden, inactive, paused) or came back (resumed).
    void onForegroundChanged(bool foreground);
    /// The conversation became busy or idle.
    void onBusyChanged(bool busy);

    bool pending() const { return _pending; }
    bool timerActive() const { return _timer.isActive(); }

private:
    void fire();
    void generateNow();

    Hooks _hooks;
    QTimer _timer;
    bool _foreground = true;
    bool _pending = false;
    AbortSignalPtr _signal;
};

}  // namespace tl
