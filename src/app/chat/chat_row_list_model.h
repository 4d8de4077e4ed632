#pragma once
// The transcript's display rows as a list model for the chat area. It is fed a conversation's
// messages (normalised again only from the turn that changed) or whole row lists, and diffs the
// changed rows by key: rows that went away are removed, new ones inserted, rows whose content
// changed (a streaming text block, a tool call that finished) report only dataChanged, so the
// view neither rebuilds nor jumps. The row kind each delegate shows is decided here.
#include <QAbstractListModel>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include "chat_session/cc_chat_normalize.h"

namespace tl {

/// Which view draws a row, in the renderer's order of tests.
enum class ChatRowKind {
    turnAvatar,
    waiting,
    group,
    thinking,
    text,
    subagent,
    toolCall,
    empty,
    fileDelivery,
    contextUsage,
    localCommandMarkdown,
    bashTerminal,
    userBubble,
    compactBoundary,
    memorySaved,
    awaySummary,
    notice,
};
QString chatRowKindName(ChatRowKind kind);
ChatRowKind chatRowKind(const NormalizedRow &row, ChatDisplayMode mode);
/// User bubbles (and the context usage card, which counts as one) span the full width; every
/// other row keeps clear of the right edge.
bool chatRowIsInset(const NormalizedRow &row);
/// "Saved 1 memory", "Saved 3 memories"… from a memory-saved system message's payload.
QString memorySavedLineText(const SystemMessage &message);
/// The data of a sub-agent call's result: the decoded result's "data" map, else the decoded map,
/// else none (not JSON, not a map, empty, or not a user message).
std::optional<Json> agentResultData(const NormalizedRow *resultRow);

class ChatRowListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool verbose READ verbose NOTIFY displayModeChanged)
    Q_PROPERTY(bool suppressWaiting READ suppressWaiting WRITE setSuppressWaiting NOTIFY suppressWaitingChanged)
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        KindRole,
        InsetRole,
        TextRole,
        BlockRole,
        ToolResultRole,
        ToolResultIsErrorRole,
        AgentResultRole,
        PersonaIdRole,
        FrozenRole,
        TurnEndRole,
        TurnTextRole,
        TurnDurationMsRole,
        BudgetTokensRole,
        BudgetLimitRole,
        BudgetNudgesRole,
        GroupSummaryRole,
        GroupRunningRole,
        GroupChildrenRole,
        ExpandedRole,
        BubbleRole,
        BashOutputRole,
        BashCwdRole,
        ContextUsageRole,
        /// A text row of an answer that ended unanswered: how the view marks it (answerMarkOf).
        AnswerMarkRole,
    };
    Q_ENUM(Role)

    explicit ChatRowListModel(QObject *parent = nullptr);

    /// Replaces the rows, reporting only what changed.
    void setRows(NormalizedRows rows, ChatDisplayMode mode = ChatDisplayMode::normal);
    /// The rows of a conversation's state: its busy flag, messages, live step durations and the
    /// call whose permission ask is on show.
    void setMessages(bool isBusy, const MessageList &messages, ChatDisplayMode mode,
                     const IterationDurations &iterationDurations = {}, const QString &askedCallId = {});
    const NormalizedRow &rowAt(int index) const { return _rows[size_t(index)].row; }

    int count() const { return int(_rows.size()); }
    bool verbose() const { return _mode == ChatDisplayMode::verbose; }
    /// While streaming text or a live shell command shows, the waiting row stays out of the list.
    bool suppressWaiting() const { return _suppressWaiting; }
    void setSuppressWaiting(bool suppress);

    /// Index of the row with that key, or -1.
    Q_INVOKABLE int indexOfKey(const QString &key) const;
    /// Expands or collapses an iteration group; the choice lasts as long as the model.
    Q_INVOKABLE void toggleGroup(const QString &key);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();
    void displayModeChanged();
    void suppressWaitingChanged();
    /// Rows were added at the end with every earlier row in place.
    void tailAppended();
    /// The list went from empty to filled (a conversation's transcript arrived).
    void hydrated();
    /// The user's own prompt was appended (the view pins it to the top while the answer streams).
    void userPromptAppended(const QString &key);

private:
    struct Entry {
        NormalizedRow row;
        bool frozen = false;
    };
    void setDisplayMode(ChatDisplayMode mode);
    /// Brings the list in line with the normaliser's rows, comparing those from `from` on.
    void apply(size_t from);
    QVariant groupChildrenData(const NormalizedRow &row) const;

    std::vector<Entry> _rows;
    IncrementalNormalizer _normalizer;
    QSet<QString> _expanded;
    ChatDisplayMode _mode = ChatDisplayMode::normal;
    bool _suppressWaiting = false;
};

}  // namespace tl
