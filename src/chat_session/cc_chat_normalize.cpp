/*
 * Builds the rows a transcript shows from its messages. NormRowWalk makes a flat list, pairing
 * tool calls with results and shell commands with outputs; outside verbose mode NormGrouper then
 * folds runs of thinking and groupable tool calls into iteration groups, and normTagTurnEnds puts
 * a finished turn's text and figures on its closing row. That order matters, since turn ends are
 * found by position among the grouped rows. IncrementalNormalizer keeps the last result and
 * rebuilds only from the latest turn start before the first change, unless a tool call id ties
 * that turn to earlier ones.
 */
#include "chat_session/cc_chat_normalize.h"

#include <QSet>

#include <cmath>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "chat_session/cc_tool_summary.h"
#include "tool.h"

namespace tl {

namespace {

using Ms = std::chrono::milliseconds;

const UserMessage *normAsUser(const MessagePtr &m) { return m ? m->as<UserMessage>() : nullptr; }
const AssistantMessage *normAsAssistant(const MessagePtr &m) { return m ? m->as<AssistantMessage>() : nullptr; }

/// A prompt that opens a turn: neither meta nor queued while a turn ran.
bool normIsRealPrompt(const MessagePtr &m) {
    const UserMessage *u = normAsUser(m);
    return u && !u->toolCallId && !u->isMeta && !u->isQueuedPrompt;
}

bool normIsBashOutput(const QString &content) {
    for (const char *prefix : {"<bash-stdout>", "<bash-stderr>", "<local-command-stdout>", "<local-command-stderr>"})
        if (content.startsWith(QLatin1String(prefix))) return true;
    return false;
}

// Answer rows carry a block, user and system rows a message, and avatars, the waiting row and
// groups neither. These tests and the grouping tell rows apart by that, so a new kind of row must
// keep to it or it will be taken for another.
const ToolUseBlock *normToolUse(const NormalizedRow &row) { return row.block ? row.block->as<ToolUseBlock>() : nullptr; }
bool normIsThinkingRow(const NormalizedRow &row) { return row.block && row.block->as<ThinkingBlock>(); }
bool normIsTextRow(const NormalizedRow &row) { return row.block && row.block->as<TextBlock>(); }
bool normIsUserRow(const NormalizedRow &row) { return !row.block && normAsUser(row.message); }

bool normIsTaskListTool(const QString &name) {
    return name == QLatin1String("TaskCreate") || name == QLatin1String("TaskUpdate") || name == QLatin1String("TaskGet")
        || name == QLatin1String("TaskList");
}

// Each pass wraps results in new row objects, so comparing the pointers would call every result
// changed; the key and the message tell whether it is the same one. Two missing results count as
// equal.
bool normSameToolResult(const std::shared_ptr<const NormalizedRow> &a, const std::shared_ptr<const NormalizedRow> &b) {
    if (!a || !b) return !a && !b;
    return a->key == b->key && a->message == b->message;
}

/// Thinking durations of finished turns, by the thinking row's key: the message's recorded
/// iteration time, else the time until the next message.
std::unordered_map<QString, Ms> normDurationsFromHistory(const MessageList &messages) {
    std::unordered_map<QString, Ms> out;
    for (size_t i = 0; i < messages.size(); ++i) {
        const AssistantMessage *a = normAsAssistant(messages[i]);
        if (!a) continue;
        std::optional<Ms> value;
        if (a->iterationDurationMs) {
            value = Ms(*a->iterationDurationMs);
        } else if (i + 1 < messages.size()) {
            // Taken in microseconds and cut to whole milliseconds: a gap of 2,500,900 microseconds
            // gives 2500 ms. A gap under one millisecond, or a negative one when the next message
            // has an earlier timestamp, gives no duration at all.
            const qint64 us = messages[i + 1]->timestamp.microsecondsSinceEpoch() - a->timestamp.microsecondsSinceEpoch();
            if (us >= 1000) value = Ms(us / 1000);
        }
        if (!value) continue;
        for (size_t k = 0; k < a->contentBlocks.size(); ++k)
            if (a->contentBlocks[k].as<ThinkingBlock>()) out.emplace(a->uuid + QLatin1Char(':') + QString::number(k), *value);
    }
    return out;
}

struct NormTurnRecord {
    QStringList texts;
    std::optional<Ms> duration;
    std::optional<qint64> budgetTokens, budgetLimit, budgetNudges;
};

/// The message of a block row: its key up to the last ":".
QString normMessageIdOf(const NormalizedRow &row) { return row.key.left(row.key.lastIndexOf(QLatin1Char(':'))); }

/// The result card of a tool call row, once its result has arrived.
std::optional<ToolCardResult> normResultCard(const NormalizedRow &call) {
    // No card while the result is missing, so a call in progress is neither refused nor failed. It
    // can sit in a group while it runs and leave it on a later pass, once its result reports a
    // failure.
    const ToolUseBlock *tool = normToolUse(call);
    const auto *result = call.toolResult && call.toolResult->message ? call.toolResult->message->as<UserMessage>() : nullptr;
    if (!tool || !result) return std::nullopt;
    return tryResolveToolResult(nullptr, tool->toolName, result->content, tool->arguments, result->isError,
                                result->toolUseResult, false);
}

/// Whether a tool call row's result says the user refused or interrupted the call.
bool normIsRefusedCall(const NormalizedRow &call) {
    const std::optional<ToolCardResult> card = normResultCard(call);
    return card && card->isRejection;
}

/// Whether a tool call row's result says the call failed.
bool normIsFailedCall(const NormalizedRow &call) {
    const std::optional<ToolCardResult> card = normResultCard(call);
    return card && card->isError;
}

// Folds the flat rows into groups in one pass. _group holds the open run, _deferred the rows that
// came up during it without ending it, and _out the finished rows. The constructor arguments are
// kept as references, so they have to outlive the grouper.
class NormGrouper {
public:
    NormGrouper(const QString &askedCallId, const std::unordered_map<QString, Ms> &history, const IterationDurations &live,
                const std::unordered_set<QString> &liveTurnMessages, const std::unordered_set<QString> &lastReplies)
        : _askedCallId(askedCallId), _history(history), _live(live), _liveTurnMessages(liveTurnMessages), _lastReplies(lastReplies) {}

    // Example: thinking, Read, TaskUpdate, Grep and text, with no call failed or asked about,
    // become one group of thinking, Read and Grep, then the TaskUpdate row, then the text.
    NormalizedRows run(NormalizedRows rows) {
        for (NormalizedRow &row : rows) {
            if (normIsThinkingRow(row)) {
                _group.push_back(std::move(row));
            } else if (const ToolUseBlock *tool = normToolUse(row); tool && isGroupableToolCall(tool->toolName, tool->arguments)
                                                                    && !normIsFailedCall(row) && !isAsked(*tool)) {
                // Not folded into a group's count, but on a card of its own that names it: a failed
                // call (the card shows the error), and the call the ask on show is about.
                // A call of its turn's last reply without its result has not finished: it runs,
                // or waits for the user's answer to its permission ask.
                if (tool->isRunning || (!row.toolResult && _lastReplies.count(normMessageIdOf(row)))) _running = true;
                _group.push_back(std::move(row));
            } else if ((tool && normIsTaskListTool(tool->toolName)) || (!tool && !normIsTextRow(row) && !normIsUserRow(row))) {
                // Task-list calls, avatars, the waiting row and system lines do not break a run.
                if (_group.empty()) _out.push_back(std::move(row));
                else _deferred.push_back(std::move(row));
            } else {
                close();
                _out.push_back(std::move(row));
            }
        }
        close();
        return std::move(_out);
    }

private:
    bool isAsked(const ToolUseBlock &tool) const { return !_askedCallId.isEmpty() && tool.toolCallId == _askedCallId; }

    std::optional<Ms> durationOf(const NormalizedRow &thinking) const {
        // Live times are keyed by thinking ordinal, and ordinals restart with each turn. Without
        // the check for the live turn, the first thinking of an old turn would show the time of
        // the current turn's first. Other rows, and a live row without an entry, fall back to the
        // history.
        if (thinking.thinkingOrdinal && _liveTurnMessages.count(normMessageIdOf(thinking))) {
            auto it = _live.find(*thinking.thinkingOrdinal);
            if (it != _live.end()) return it->second;
        }
        auto it = _history.find(thinking.key);
        if (it != _history.end()) return it->second;
        return std::nullopt;
    }

    void close() {
        if (_group.empty()) return;
        int thinking = 0;
        bool hasTool = false;
        Ms total(0);
        for (const NormalizedRow &member : _group) {
            if (normIsThinkingRow(member)) {
                ++thinking;
                if (auto d = durationOf(member)) total += *d;
            } else {
                hasTool = true;
            }
        }
        // One tool call is enough for a group, while thinking needs at least two rows; a lone
        // thinking row comes out as itself.
        if (hasTool || thinking > 1) {
            NormalizedRow group;
            // The key follows the first member, so it stays the same while later calls join the
            // run. The front row has to be read before the children are moved away below.
            group.key = QStringLiteral("group-") + _group.front().key;
            group.thinkingOrdinal = _group.front().thinkingOrdinal;
            group.isIterationGroup = true;
            group.groupRunning = _running;
            if (total.count() > 0) group.groupDuration = total;
            group.groupChildren = std::move(_group);
            _out.push_back(std::move(group));
            for (NormalizedRow &r : _deferred) _out.push_back(std::move(r));
        } else {
            for (NormalizedRow &r : _deferred) _out.push_back(std::move(r));
            _out.push_back(std::move(_group.front()));
        }
        // The group may have been moved from, which leaves its content unspecified; clearing gives
        // the next run a known empty start, and _running must not carry over to it.
        _group.clear();
        _deferred.clear();
        _running = false;
    }

    const QString &_askedCallId;
    const std::unordered_map<QString, Ms> &_history;
    const IterationDurations &_live;
    const std::unordered_set<QString> &_liveTurnMessages;
    const std::unordered_set<QString> &_lastReplies;
    NormalizedRows _out;
    NormalizedRows _group;
    NormalizedRows _deferred;
    bool _running = false;
};

void normTagTurnEnds(NormalizedRows &rows, const MessageList &messages, bool isBusy) {
    if (rows.empty()) return;
    // Every assistant message of a turn points at the turn's record, so a turn whose last
    // answer draws no row (quiet mode, a tool-only step) still ends with its text and figures.
    std::vector<NormTurnRecord> turns;
    std::unordered_map<QString, size_t> turnOf;
    NormTurnRecord current;
    std::vector<QString> currentIds;
    const AssistantMessage *last = nullptr;
    // A turn without an assistant message leaves no record, so a prompt that got no answer adds
    // nothing. The budget is taken only when both tokens and limit are known, with missing nudges
    // counted as 0. The resets at the end run either way, since the next turn collects into the
    // same variables.
    auto closeTurn = [&] {
        if (last) {
            current.duration = last->turnDurationMs ? std::optional<Ms>(Ms(*last->turnDurationMs)) : std::nullopt;
            if (last->budgetTokens && last->budgetLimit) {
                current.budgetTokens = last->budgetTokens;
                current.budgetLimit = last->budgetLimit;
                current.budgetNudges = last->budgetNudges.value_or(0);
            }
            turns.push_back(std::move(current));
            for (const QString &id : currentIds) turnOf[id] = turns.size() - 1;
        }
        current = NormTurnRecord();
        currentIds.clear();
        last = nullptr;
    };
    for (const MessagePtr &m : messages) {
        if (normIsRealPrompt(m)) closeTurn();
        if (const AssistantMessage *a = normAsAssistant(m)) {
            for (const ContentBlock &b : a->contentBlocks)
                if (const TextBlock *t = b.as<TextBlock>()) current.texts << t->text;
            currentIds.push_back(a->uuid);
            last = a;
        }
    }
    closeTurn();

    // The last row so far that belongs to an answer; it becomes a turn end only when a user or
    // system row, or the end of the rows, follows it.
    std::optional<size_t> pendingRow;
    QString pendingMessage;
    auto tag = [&] {
        if (!pendingRow) return;
        NormalizedRow &row = rows[*pendingRow];
        row.isTurnEnd = true;
        auto it = turnOf.find(pendingMessage);
        if (it == turnOf.end()) {
            row.turnText = QString();
        } else {
            const NormTurnRecord &t = turns[it->second];
            row.turnText = t.texts.join(QStringLiteral("\n\n"));
            row.turnDuration = t.duration;
            if (t.budgetTokens) {
                row.budgetTokens = t.budgetTokens;
                row.budgetLimit = t.budgetLimit;
                row.budgetNudges = t.budgetNudges;
            }
        }
        pendingRow.reset();
        pendingMessage.clear();
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const NormalizedRow &row = rows[i];
        // Queued prompts and system lines settle the pending row too, not only prompts that open a
        // turn.
        if (!row.block && row.message && (normAsUser(row.message) || row.message->as<SystemMessage>())) {
            tag();
            continue;
        }
        // A group has no block of its own and its key starts with "group-", so the message id is
        // read from its first child: "a1:0" gives "a1". Avatars and the waiting row name no
        // message and are passed over, so the mark lands on an answer row.
        const NormalizedRow *named = row.block ? &row : (row.isIterationGroup && !row.groupChildren.empty() ? &row.groupChildren.front() : nullptr);
        if (!named) continue;
        const QString messageId = named->key.left(named->key.lastIndexOf(QLatin1Char(':')));
        if (turnOf.count(messageId)) {
            pendingRow = i;
            pendingMessage = messageId;
        }
    }
    // While busy the last turn is still open, so its row stays unmarked; earlier turns were
    // settled at the prompts after them.
    if (!isBusy) tag();
}

/// A prompt that opens a turn with a row of its own: the walk, the grouping and the turn ends all
/// start afresh at its row, so the rows before it depend on nothing from it on.
bool normOpensTurnAfresh(const MessageList &messages, size_t i, ChatDisplayMode mode) {
    if (!normIsRealPrompt(messages[i])) return false;
    const UserMessage *u = normAsUser(messages[i]);
    // Such a prompt draws no row in this mode, so there is no place in the rows to cut at.
    if (u->isVisibleInTranscriptOnly && mode != ChatDisplayMode::verbose) return false;
    if (!normIsBashOutput(u->content)) return true;
    // A typed command's output joins the command's row (the command is the first message before
    // it that is not a meta user message).
    for (size_t j = i; j-- > 0;) {
        // Mirrors normPairShellOutputs as seen from the output: meta messages are skipped and the
        // first other message decides. Were the two to differ, a cut could part a command from its
        // output and draw the output as a row of its own.
        const UserMessage *before = normAsUser(messages[j]);
        if (before && before->isMeta) continue;
        return !(before && !before->toolCallId && before->content.startsWith(QLatin1String("<bash-input>")));
    }
    return true;
}

/// The tool call ids that calls and results from position `from` on name.
void normCollectCallIds(const MessageList &messages, size_t from, std::unordered_set<QString> &ids) {
    for (size_t i = from; i < messages.size(); ++i) {
        if (const UserMessage *u = normAsUser(messages[i]); u && u->toolCallId) ids.insert(*u->toolCallId);
        if (const AssistantMessage *a = normAsAssistant(messages[i]))
            for (const ContentBlock &b : a->contentBlocks)
                if (const ToolUseBlock *t = b.as<ToolUseBlock>()) ids.insert(t->toolCallId);
    }
}

bool normNamesAnyCallId(const MessageList &messages, size_t end, const std::unordered_set<QString> &ids) {
    for (size_t i = 0; i < end; ++i) {
        if (const UserMessage *u = normAsUser(messages[i]); u && u->toolCallId && ids.count(*u->toolCallId)) return true;
        if (const AssistantMessage *a = normAsAssistant(messages[i]))
            for (const ContentBlock &b : a->contentBlocks)
                if (const ToolUseBlock *t = b.as<ToolUseBlock>(); t && ids.count(t->toolCallId)) return true;
    }
    return false;
}

}  // namespace

// Goes by name alone for the listed tools, so a Bash call folds whatever its command does; only
// the memory tests look at the arguments. A tool that passes none of these tests keeps its own
// card and ends the run around it, unless it is a task-list tool.
bool isGroupableToolCall(const QString &name, const Json &arguments) {
    static const QSet<QString> readOnly = {
        QStringLiteral("Bash"), QStringLiteral("Grep"), QStringLiteral("Glob"), QStringLiteral("Read"),
        QStringLiteral("WebFetch"), QStringLiteral("LSP"), QStringLiteral("orchard_query_trees"),
        QStringLiteral("orchard_query_growth_history"), QStringLiteral("orchard_query_care_logs"),
        QStringLiteral("orchard_summarize"), QStringLiteral("orchard_list_species"),
        QStringLiteral("orchard_list_cultivars"), QStringLiteral("orchard_search_recipes"),
        QStringLiteral("orchard_get_recipe"), QStringLiteral("orchard_list_my_recipes"),
        QStringLiteral("orchard_list_tree_selections"), QStringLiteral("orchard_list_my_bundles"),
        QStringLiteral("cooking_query_recipes"), QStringLiteral("cooking_get_recipe"), QStringLiteral("g_episode_query"),
        QStringLiteral("g_inventory_query"), QStringLiteral("g_schedule_list"), QStringLiteral("read_mcp_resource"),
        QStringLiteral("list_mcp_resources"), QStringLiteral("TaskOutput"), QStringLiteral("CronList"),
        QStringLiteral("snip_tool"), QStringLiteral("Skill"),
    };
    return readOnly.contains(name) || isMemoryWriteOrEdit(name, arguments) || isMemoryDelete(name, arguments);
}

namespace {

/// Tool results by call id; a later result replaces an earlier one.
std::unordered_map<QString, std::shared_ptr<const NormalizedRow>> normIndexToolResults(const MessageList &messages) {
    std::unordered_map<QString, std::shared_ptr<const NormalizedRow>> results;
    for (const MessagePtr &m : messages) {
        const UserMessage *u = normAsUser(m);
        if (!u || !u->toolCallId) continue;
        auto row = std::make_shared<NormalizedRow>();
        row->key = u->uuid + QStringLiteral(":result");
        row->message = m;
        results[*u->toolCallId] = std::move(row);
    }
    return results;
}

struct NormShellPairs {
    std::unordered_map<size_t, QString> outputOf;  // a typed command's position → its output
    std::unordered_set<size_t> outputs;            // positions of outputs taken by a command
};

/// A typed shell command takes the next non-meta message as its output when it is one.
NormShellPairs normPairShellOutputs(const MessageList &messages) {
    NormShellPairs pairs;
    for (size_t i = 0; i < messages.size(); ++i) {
        const UserMessage *u = normAsUser(messages[i]);
        if (!u || u->toolCallId || u->isMeta || !u->content.startsWith(QLatin1String("<bash-input>"))) continue;
        // Example: a command at 4, a meta message at 5 and "<bash-stdout>" at 6 give outputOf[4]
        // and put 6 in outputs, which later keeps 6 from drawing its own row. An assistant message
        // or another kind of user message at 6 stops the search, and the command has no output.
        for (size_t j = i + 1; j < messages.size(); ++j) {
            const UserMessage *next = normAsUser(messages[j]);
            if (next && next->isMeta) continue;
            if (next && !next->toolCallId && normIsBashOutput(next->content)) {
                pairs.outputOf[i] = next->content;
                pairs.outputs.insert(j);
            }
            break;
        }
    }
    return pairs;
}

/// The walk over the messages that makes the ungrouped rows, with the state of the turn it is in.
class NormRowWalk {
public:
    // The results and shell pairs are indexed before the walk, because a call or command comes
    // before its result in the messages and needs it when its row is made. _lastPrompt points into
    // the messages, so they must outlive the walk.
    NormRowWalk(const MessageList &messages, ChatDisplayMode mode)
        : _verbose(mode == ChatDisplayMode::verbose), _quiet(mode == ChatDisplayMode::quiet),
          _results(normIndexToolResults(messages)), _shell(normPairShellOutputs(messages)) {
        _rows.reserve(messages.size() + 8);
        for (size_t i = 0; i < messages.size(); ++i) {
            const MessagePtr &m = messages[i];
            if (const AssistantMessage *a = normAsAssistant(m)) addAnswer(*a);
            else if (const UserMessage *u = normAsUser(m)) addUser(m, *u, i);
            else addOther(m);
        }
    }

    /// A running turn opens with its avatar before anything of the answer is in the messages
    /// (its first text streams outside the rows), then shows the waiting row while it has shown
    /// nothing yet. The avatar's key is the prompt's, so the row stays as the answer arrives.
    void addLiveTurnRows() {
        addAvatar();
        // Quiet mode draws text only, so its waiting row stays up through thinking and tool calls
        // until the first text; other modes drop it with the first block.
        if (_quiet ? _hasText : _hasBlocks) return;
        NormalizedRow waiting;
        waiting.key = QStringLiteral("waiting");
        waiting.isWaiting = true;
        _rows.push_back(std::move(waiting));
    }

    NormalizedRows takeRows() { return std::move(_rows); }
    /// The assistant messages of the turn the walk ended in.
    const std::unordered_set<QString> &liveTurnMessages() const { return _liveTurnMessages; }
    /// The last assistant message of every turn.
    std::unordered_set<QString> lastReplies() const {
        // The turn in progress has not been filed by startTurn, so its latest reply is added here;
        // the grouper needs it to tell a call still waiting for its result.
        std::unordered_set<QString> out = _lastReplies;
        if (!_turnReply.isEmpty()) out.insert(_turnReply);
        return out;
    }

private:
    void addAnswer(const AssistantMessage &a) {
        _liveTurnMessages.insert(a.uuid);
        _turnReply = a.uuid;
        for (size_t k = 0; k < a.contentBlocks.size(); ++k) {
            const ContentBlock &block = a.contentBlocks[k];
            const bool isText = block.as<TextBlock>() != nullptr;
            if (isText) _hasText = true;
            _hasBlocks = true;
            if (_quiet && !isText) continue;
            addAvatar();
            if (block.as<ThinkingBlock>()) ++_thinkingCount;
            NormalizedRow row;
            // The index counts all blocks, also those quiet mode leaves out, so a block keeps its
            // key in every mode and thinking rows match the keys normDurationsFromHistory makes.
            row.key = a.uuid + QLatin1Char(':') + QString::number(k);
            row.block = block;
            // Thinking rows get 1, 2 and so on within the turn; a tool or text row carries the
            // ordinal of the thinking drawn before it, 0 when there was none.
            row.thinkingOrdinal = _thinkingCount;
            if (isText) row.answerMark = answerMarkOf(a);
            if (const ToolUseBlock *tool = block.as<ToolUseBlock>()) {
                auto it = _results.find(tool->toolCallId);
                if (it != _results.end()) row.toolResult = it->second;
            }
            _rows.push_back(std::move(row));
        }
    }

    /// Once per turn, before its first row: the avatar of the persona the prompt spoke to.
    void addAvatar() {
        if (!_lastPrompt || _avatarShown) return;
        NormalizedRow avatar;
        avatar.key = _lastPrompt->uuid + QStringLiteral(":turn-avatar");
        avatar.isTurnAvatar = true;
        avatar.personaId = _persona;
        _rows.push_back(std::move(avatar));
        _avatarShown = true;
    }

    void addUser(const MessagePtr &m, const UserMessage &u, size_t i) {
        if (u.toolCallId) return;  // shown with its call
        if (u.isMeta) return;
        if (u.isVisibleInTranscriptOnly && !_verbose) return;
        if (_shell.outputs.count(i)) return;
        NormalizedRow row;
        row.key = u.uuid;
        row.message = m;
        if (auto it = _shell.outputOf.find(i); it != _shell.outputOf.end()) row.bashOutput = it->second;
        _rows.push_back(std::move(row));
        // A queued prompt draws its row but leaves the running turn as it is: no second avatar,
        // and the thinking ordinals count on.
        if (!u.isQueuedPrompt) startTurn(m.get(), u.personaId);
    }

    void startTurn(const Message *prompt, const std::optional<QString> &persona) {
        _avatarShown = _hasBlocks = _hasText = false;
        _thinkingCount = 0;
        _lastPrompt = prompt;
        _persona = persona;
        _liveTurnMessages.clear();
        if (!_turnReply.isEmpty()) _lastReplies.insert(std::exchange(_turnReply, QString()));
    }

    void addOther(const MessagePtr &m) {
        if (m->kind() == MessageKind::attachment) return;
        if (m->isVisibleInTranscriptOnly && !_verbose) return;
        NormalizedRow row;
        row.key = m->uuid;
        row.message = m;
        _rows.push_back(std::move(row));
    }

    const bool _verbose, _quiet;
    const std::unordered_map<QString, std::shared_ptr<const NormalizedRow>> _results;
    const NormShellPairs _shell;
    NormalizedRows _rows;
    bool _avatarShown = false, _hasBlocks = false, _hasText = false;
    std::optional<QString> _persona;
    const Message *_lastPrompt = nullptr;
    int _thinkingCount = 0;
    std::unordered_set<QString> _liveTurnMessages;  // assistant messages since the last real prompt
    QString _turnReply;                             // the last assistant message of the turn so far
    std::unordered_set<QString> _lastReplies;       // the last assistant message of every finished turn
};

}  // namespace

NormalizedRows normalizeMessages(bool isBusy, const MessageList &messages, ChatDisplayMode mode,
                                 const IterationDurations &iterationDurations, const QString &askedCallId) {
    NormRowWalk walk(messages, mode);
    if (isBusy) walk.addLiveTurnRows();
    if (mode == ChatDisplayMode::verbose) return walk.takeRows();

    const auto history = normDurationsFromHistory(messages);
    // lastReplies returns by value and the grouper keeps a reference, so the set needs a name
    // here; a temporary passed straight in would be gone before run reads it.
    const std::unordered_set<QString> lastReplies = walk.lastReplies();
    NormGrouper grouper(askedCallId, history, iterationDurations, walk.liveTurnMessages(), lastReplies);
    NormalizedRows rows = grouper.run(walk.takeRows());
    normTagTurnEnds(rows, messages, isBusy);
    return rows;
}

// Brings the kept rows up to date and returns the index of the first row that may differ: the row
// count when nothing changed, 0 after a full rebuild. Example: prompts at 0 and 3 and a change at
// 4 give a cut at 3, so the rows before that prompt's row stay and the rest is made again.
size_t IncrementalNormalizer::update(bool isBusy, const MessageList &messages, ChatDisplayMode mode,
                                     const IterationDurations &iterationDurations, const QString &askedCallId) {
    const bool comparable = _incremental && mode == _mode;
    size_t firstChanged = 0;
    if (comparable) {
        const size_t common = std::min(_messages.size(), messages.size());
        while (firstChanged < common && _messages[firstChanged] == messages[firstChanged]) ++firstChanged;
        if (firstChanged == _messages.size() && firstChanged == messages.size() && isBusy == _busy
            && iterationDurations == _durations && askedCallId == _askedCallId)
            return _rows.size();
    }
    std::optional<size_t> cut;
    // The search starts below firstChanged, so the cut prompt is the same in the old and new
    // messages and its old row can be looked up. When only the busy state or a duration changed,
    // this finds the latest turn start.
    for (size_t i = firstChanged; i-- > 0;)
        if (normOpensTurnAfresh(messages, i, mode)) {
            cut = i;
            break;
        }
    // A result on one side of the cut for a call on the other (or a call id used on both sides)
    // ties the turns together.
    std::unordered_set<QString> tailIds;
    if (cut) {
        // The old tail counts too: a result that has since gone from it could still hang on a row
        // before the cut, and that row would then have to be rebuilt.
        normCollectCallIds(_messages, *cut, tailIds);
        normCollectCallIds(messages, *cut, tailIds);
    }
    std::optional<size_t> from;
    if (cut && !(tailIds.size() && normNamesAnyCallId(messages, *cut, tailIds))) {
        for (size_t r = _rows.size(); r-- > 0;)
            if (!_rows[r].block && _rows[r].message == messages[*cut]) {
                from = r;
                break;
            }
    }

    // Stored only now, because the comparison and the old tail above need the previous state.
    _messages = messages;
    _busy = isBusy;
    _mode = mode;
    _durations = iterationDurations;
    _askedCallId = askedCallId;
    _incremental = true;
    if (!from) {
        _rows = normalizeMessages(isBusy, messages, mode, iterationDurations, askedCallId);
        return 0;
    }
    NormalizedRows tail = normalizeMessages(isBusy, MessageList(messages.begin() + qsizetype(*cut), messages.end()), mode,
                                            iterationDurations, askedCallId);
    _rows.erase(_rows.begin() + qsizetype(*from), _rows.end());
    _rows.insert(_rows.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return *from;
}

// Rows set from outside have no messages to compare with, so the next update rebuilds everything
// and returns 0.
void IncrementalNormalizer::replace(NormalizedRows rows) {
    _rows = std::move(rows);
    _incremental = false;
    _messages.clear();
}

QString NormalizedRow::groupSummary() const {
    if (!isIterationGroup || groupChildren.empty()) return {};
    QString durationPart;
    if (groupDuration) {
        const qint64 ms = groupDuration->count();
        // Rounds to the nearest second but never below 1: 400 ms gives 1 rather than 0, 1499 gives
        // 1, 1500 gives 2 and 2400 gives 2.
        const qint64 seconds = ms >= 1500 ? qint64(std::llround(double(ms) / 1000.0)) : 1;
        durationPart = QStringLiteral("Thought for %1s").arg(seconds);
    }

    std::vector<ToolCategory> order;
    std::map<ToolCategory, int> counts;
    QSet<QString> readPaths, memoryPaths;
    // A call the user refused never ran: it is not counted as done, and a group of refused
    // calls only reads as refused.
    int refused = 0;
    for (const NormalizedRow &member : groupChildren) {
        const ToolUseBlock *tool = normToolUse(member);
        if (!tool) continue;
        if (normIsRefusedCall(member)) {
            ++refused;
            continue;
        }
        const ToolCategory category = toolCategory(tool->toolName, tool->arguments);
        if (category == ToolCategory::meta) continue;
        if (category == ToolCategory::read || category == ToolCategory::memoryRead) {
            QString path = jsonString(tool->arguments, "file_path");
            if (path.isEmpty()) path = jsonString(tool->arguments, "path");
            if (!path.isEmpty()) {
                (category == ToolCategory::read ? readPaths : memoryPaths).insert(path);
                continue;
            }
        }
        if (!counts.count(category)) order.push_back(category);
        ++counts[category];
    }
    auto settle = [&](ToolCategory category, int value) {
        if (value <= 0) return;
        if (!counts.count(category)) order.push_back(category);
        counts[category] = value;
    };
    // Distinct paths plus reads that named no path: reads of a, a and b and one without a path
    // give 2 + 1 = 3. A category known only by its paths joins the order here, behind those
    // counted in the loop.
    settle(ToolCategory::read, (counts.count(ToolCategory::read) ? counts[ToolCategory::read] : 0) + int(readPaths.size()));
    if (!memoryPaths.isEmpty()) settle(ToolCategory::memoryRead, int(memoryPaths.size()));

    QStringList labels;
    int total = 0;
    for (ToolCategory category : order) {
        const int count = counts[category];
        if (count == 0) continue;
        total += count;
        const QString label = categoryToolLabel(count, category, groupRunning);
        if (!label.isEmpty()) labels << label;
    }
    QString toolPart = labels.join(QStringLiteral(", "));
    // Takes over when no counted category has a label, so the calls still show as a number, such
    // as "1 tool" or "3 tools".
    if (toolPart.isEmpty() && total > 0)
        toolPart = QString::number(total) + (total == 1 ? QStringLiteral(" tool") : QStringLiteral(" tools"));
    if (toolPart.isEmpty() && refused > 0) toolPart = QStringLiteral("Interrupted · What should the app do instead?");

    if (!durationPart.isEmpty() && !toolPart.isEmpty()) return durationPart + QStringLiteral(", ") + toolPart;
    if (!durationPart.isEmpty()) return durationPart;
    if (!toolPart.isEmpty()) return toolPart;
    return QStringLiteral("Thinking");
}

// Only these three finish reasons make a mark; another or a missing reason gives an empty string.
QString answerMarkOf(const AssistantMessage &answer) {
    const QString reason = answer.finishReason.value_or(QString());
    for (const char *mark : {"interrupted", "error", "unsaved"})
        if (reason == QLatin1String(mark)) return reason;
    return QString();
}

// Written by hand because a default comparison would compare toolResult by pointer, and those
// objects are new on each pass. A new field has to be added here, or rows that differ only in it
// count as equal and the change goes unseen.
bool NormalizedRow::operator==(const NormalizedRow &o) const {
    return key == o.key && message == o.message && bashOutput == o.bashOutput && block == o.block
        && thinkingOrdinal == o.thinkingOrdinal && answerMark == o.answerMark && isWaiting == o.isWaiting && isTurnAvatar == o.isTurnAvatar
        && isIterationGroup == o.isIterationGroup && groupChildren == o.groupChildren && groupDuration == o.groupDuration
        && groupRunning == o.groupRunning && personaId == o.personaId && normSameToolResult(toolResult, o.toolResult)
        && isTurnEnd == o.isTurnEnd && turnText == o.turnText && turnDuration == o.turnDuration
        && budgetTokens == o.budgetTokens && budgetLimit == o.budgetLimit && budgetNudges == o.budgetNudges;
}

}  // namespace tl
