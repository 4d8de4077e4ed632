#pragma once
// Rewinding a conversation to just before one of the user's messages, and undoing that: the
// snapshot a rewind leaves in the conversation's scope, and the text a rewound message puts
// back into the composer.
#include <QString>

#include <optional>
#include <vector>

#include "types/message.h"
#include "types/permission_mode.h"

#include <qcoro/qcorotask.h>

namespace tl {

class DurevudChatSessionController;
struct FileHistoryState;

/// A file as it stood just before a rewind put it back: its bytes, or nothing when it did not exist.
struct FileBeforeRewind {
    QString path;
    std::optional<QByteArray> bytes;
};

/// What a rewind replaced, so that the last rewind can be undone until the next send.
struct RedoRewind {
    MessageList messages;                  // the messages on show just before the rewind
    bool hadOverride = false;              // the store held an active-tail override
    std::optional<QString> previousTail;   // that override's value
    std::optional<PermissionMode> sessionMode;
    std::optional<PermissionMode> modeBeforePlan;
    /// The files the same rewind restored, as they were before it: an undo puts them back too,
    /// so that the conversation never claims an edit the file no longer has.
    std::vector<FileBeforeRewind> files;
};

/// The text that sends `message` again: "!" + the command of a bash-mode message; the command
/// name and its trimmed arguments for a slash command; otherwise the trimmed content.
QString textForResubmit(const Message &message);

/// The rewind card's one-line preview of `textForResubmit`: "(empty)", or its first line cut
/// to 60 characters followed by "…".
QString rewindPreviewText(const Message &message);

/// What a rewind restores.
enum class RewindOption { both, conversation, code };
/// "both", "conversation", "code"; anything else reads as `both`.
RewindOption rewindOptionFromString(const QString &text);

/// The rewind card's restore: the files through the file history when the option names code
/// and the history has changed files for the message (a failure there is logged and the
/// conversation is still rewound), then the conversation when the option names it. Without
/// changed files only the conversation is rewound. When both are rewound, the undo the
/// conversation then offers brings the files back as well.
QCoro::Task<void> restoreRewind(DurevudChatSessionController *controller, std::shared_ptr<FileHistoryState> history,
                                MessagePtr target, RewindOption option);

}  // namespace tl
