/*
 * Keeps the chat's rows as a Qt list model and turns each row into the values that QML delegates
 * read. New messages or ready-made rows go through the normalizer, and apply() then compares its
 * rows with the list by key and announces only removals, moves, insertions and changes. Delegates
 * thus keep their identity while a turn streams in. The values themselves are built in data() at
 * the time of reading, from the stored row, the display mode and the set of expanded groups. After
 * the list has settled, further signals tell a first fill from rows added at the end.
 */
#include "app/chat/chat_row_list_model.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>

#include <unordered_map>

#include "app/chat/cc_message_action_bar.h"
#include "app/chat/cc_message_bubble.h"
#include "services/compact/context_usage.h"
#include "chat_session/cc_terminal_output.h"
#include "chat_session/cc_tool_summary.h"

namespace tl {

namespace {

// Objects and arrays take the detour through JSON bytes so that Qt builds the nested maps and
// lists. The integer test has to come before the general number test, which is true for integers
// too and would turn them into doubles. Null yields an invalid QVariant.
QVariant rowsJsonToVariant(const Json &j) {
    if (j.is_object()) return QJsonDocument::fromJson(jsonBytes(j)).object().toVariantMap();
    if (j.is_array()) return QJsonDocument::fromJson(jsonBytes(j)).array().toVariantList();
    if (j.is_string()) return QString::fromStdString(j.get<std::string>());
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number_integer()) return QVariant::fromValue(j.get<qint64>());
    if (j.is_number()) return j.get<double>();
    return {};
}

QVariant rowsOptInt(const std::optional<qint64> &v) { return v ? QVariant::fromValue(*v) : QVariant(); }

// A missing thumbnail becomes an empty string, so the key is present in the map either way.
QVariantMap rowsImageRefMap(const ChatImageRef &image) {
    return {{QStringLiteral("index"), image.index},
            {QStringLiteral("sourceUrl"), image.sourceUrl},
            {QStringLiteral("thumbnail"), image.thumbnailB64.value_or(QString())}};
}

// Collects what the user bubble needs in one map: the cut text as "segments", and beside it the
// full lists of references. The full lists matter because a reference whose token does not occur
// in the text has no segment.
QVariantMap rowsBubbleData(const UserMessage &message) {
    QVariantList segments;
    static const std::vector<ChatImageRef> noImages;
    static const std::vector<ChatFileRef> noFiles;
    // The segments hold their own copies of the references, so the temporary vectors made by
    // value_or may end before the loop body runs.
    for (const BubbleSegment &s : userTextSegments(message.content, message.photoRefs.value_or(noImages),
                                                   message.fileRefs.value_or(noFiles))) {
        QVariantMap m{{QStringLiteral("text"), s.text}};
        switch (s.kind) {
        case BubbleSegment::Kind::text: m[QStringLiteral("kind")] = QStringLiteral("text"); break;
        case BubbleSegment::Kind::image:
            m[QStringLiteral("kind")] = QStringLiteral("image");
            m[QStringLiteral("image")] = rowsImageRefMap(s.image);
            break;
        case BubbleSegment::Kind::file:
            m[QStringLiteral("kind")] = QStringLiteral("file");
            m[QStringLiteral("path")] = s.file.path;
            m[QStringLiteral("fileName")] = fileRefFileName(s.file);
            m[QStringLiteral("lineRangeSuffix")] = fileRefLineRangeSuffix(s.file);
            // 0 stands for a reference without a start line.
            m[QStringLiteral("startLine")] = s.file.startLine.value_or(0);
            break;
        }
        segments << m;
    }
    QVariantList photoRefs;
    for (const ChatImageRef &image : message.photoRefs.value_or(noImages)) photoRefs << rowsImageRefMap(image);
    QVariantList fileRefs;
    for (const ChatFileRef &file : message.fileRefs.value_or(noFiles))
        fileRefs << QVariantMap{{QStringLiteral("path"), file.path},
                                {QStringLiteral("fileName"), fileRefFileName(file)},
                                {QStringLiteral("lineRangeSuffix"), fileRefLineRangeSuffix(file)}};
    return {{QStringLiteral("renderable"), message.isRenderable()},
            {QStringLiteral("hasText"), !message.content.trimmed().isEmpty()},
            {QStringLiteral("rewindable"), isRewindableMessage(message)},
            {QStringLiteral("photoRefs"), photoRefs},
            {QStringLiteral("fileRefs"), fileRefs},
            {QStringLiteral("segments"), segments},
            {QStringLiteral("originDeviceName"), message.originDeviceName.value_or(QString())}};
}

/// A row is frozen when a later block row of the same turn (before the next user message) exists:
/// its thinking is then no longer live.
std::vector<bool> rowsFrozenFlags(const NormalizedRows &rows) {
    std::vector<bool> frozen(rows.size(), false);
    bool blockAfter = false;
    // Walks backwards so that one flag is enough to know whether a block follows. For user,
    // thinking, text the text row gets false and the thinking row true. The decrement inside the
    // condition keeps the unsigned index from running below zero.
    for (size_t i = rows.size(); i-- > 0;) {
        // Stored before the row itself is looked at, since a row does not freeze itself.
        frozen[i] = blockAfter;
        const NormalizedRow &r = rows[i];
        // A user message ends the search range: blocks after it belong to the next turn and must
        // not freeze the rows before it.
        if (r.message && r.message->as<UserMessage>() && !r.block) blockAfter = false;
        else if (r.block) blockAfter = true;
    }
    return frozen;
}

}  // namespace

QString chatRowKindName(ChatRowKind kind) {
    switch (kind) {
    case ChatRowKind::turnAvatar: return QStringLiteral("turnAvatar");
    case ChatRowKind::waiting: return QStringLiteral("waiting");
    case ChatRowKind::group: return QStringLiteral("group");
    case ChatRowKind::thinking: return QStringLiteral("thinking");
    case ChatRowKind::text: return QStringLiteral("text");
    case ChatRowKind::subagent: return QStringLiteral("subagent");
    case ChatRowKind::toolCall: return QStringLiteral("toolCall");
    case ChatRowKind::empty: return QStringLiteral("empty");
    case ChatRowKind::fileDelivery: return QStringLiteral("fileDelivery");
    case ChatRowKind::contextUsage: return QStringLiteral("contextUsage");
    case ChatRowKind::localCommandMarkdown: return QStringLiteral("localCommandMarkdown");
    case ChatRowKind::bashTerminal: return QStringLiteral("bashTerminal");
    case ChatRowKind::userBubble: return QStringLiteral("userBubble");
    case ChatRowKind::compactBoundary: return QStringLiteral("compactBoundary");
    case ChatRowKind::memorySaved: return QStringLiteral("memorySaved");
    case ChatRowKind::awaySummary: return QStringLiteral("awaySummary");
    case ChatRowKind::notice: return QStringLiteral("notice");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a new kind.
    return QStringLiteral("empty");
}

// The first match wins, so the order of the tests is part of the result: the special row flags,
// then rows with only a block, then user messages, then system messages. Whatever is left becomes
// empty.
ChatRowKind chatRowKind(const NormalizedRow &row, ChatDisplayMode mode) {
    if (row.isTurnAvatar) return ChatRowKind::turnAvatar;
    if (row.isWaiting) return ChatRowKind::waiting;
    // In verbose mode, or without children, a group row is not shown as a group and goes on to the
    // tests below, which judge it by its message or block.
    if (row.isIterationGroup && !row.groupChildren.empty() && mode != ChatDisplayMode::verbose) return ChatRowKind::group;
    if (!row.message) {
        if (!row.block) return ChatRowKind::empty;
        if (row.block->as<ThinkingBlock>()) return ChatRowKind::thinking;
        if (row.block->as<TextBlock>()) return ChatRowKind::text;
        if (const ToolUseBlock *tool = row.block->as<ToolUseBlock>())
            return tool->toolName == QLatin1String("Agent") ? ChatRowKind::subagent : ChatRowKind::toolCall;
        return ChatRowKind::empty;
    }
    if (const UserMessage *u = row.message->as<UserMessage>()) {
        // Delivery and context usage are tested before the content, so such a message keeps its
        // own kind even if its text looks like terminal output.
        if (u->isToolDelivery) return ChatRowKind::fileDelivery;
        if (u->contextUsageData) return ChatRowKind::contextUsage;
        if (isTerminalMessage(u->content))
            return u->renderAsMarkdown ? ChatRowKind::localCommandMarkdown : ChatRowKind::bashTerminal;
        return ChatRowKind::userBubble;
    }
    if (const SystemMessage *s = row.message->as<SystemMessage>()) {
        switch (s->subtype) {
        case SystemSubtype::compactBoundary: return ChatRowKind::compactBoundary;
        case SystemSubtype::memorySaved: return ChatRowKind::memorySaved;
        case SystemSubtype::awaySummary: return ChatRowKind::awaySummary;
        case SystemSubtype::informational: return ChatRowKind::notice;
        default: return ChatRowKind::empty;
        }
    }
    return ChatRowKind::empty;
}

// False for a user message that is neither a file delivery nor terminal output; true for the rest,
// including block rows and system messages.
bool chatRowIsInset(const NormalizedRow &row) {
    const UserMessage *u = row.message && !row.block ? row.message->as<UserMessage>() : nullptr;
    return !(u && !u->isToolDelivery && !isTerminalMessage(u->content));
}

// Two written paths give "Saved 2 memories", one gives "Saved 1 memory". A payload without the
// path array counts as 0, and a "verb" in the payload replaces "Saved".
QString memorySavedLineText(const SystemMessage &message) {
    const Json paths = message.payload.contains("written_paths") ? message.payload["written_paths"] : Json();
    const qsizetype count = paths.is_array() ? qsizetype(paths.size()) : 0;
    const QString verb = jsonOptString(message.payload, "verb").value_or(QStringLiteral("Saved"));
    const QString countText = count == 1 ? QStringLiteral("1 memory") : QString::number(count) + QStringLiteral(" memories");
    return verb + QLatin1Char(' ') + countText;
}

// Reads the result message's text as JSON and accepts only an object. If that has an object under
// "data", the inner object is returned: {"data":{"a":1}} gives {"a":1}, while {"data":5} is
// returned whole. No result row, empty text or unparsable text gives nullopt.
std::optional<Json> agentResultData(const NormalizedRow *resultRow) {
    const UserMessage *u = resultRow && resultRow->message ? resultRow->message->as<UserMessage>() : nullptr;
    if (!u || u->content.isEmpty()) return std::nullopt;
    const std::optional<Json> decoded = parseJson(u->content);
    if (!decoded || !decoded->is_object()) return std::nullopt;
    if (decoded->contains("data") && (*decoded)["data"].is_object()) return std::optional<Json>(std::in_place, (*decoded)["data"]);
    return decoded;
}

ChatRowListModel::ChatRowListModel(QObject *parent) : QAbstractListModel(parent) {}

// The normalizer's rows stay as they are; only the filter in apply() changes. A waiting row may
// sit anywhere, so the whole list is compared again.
void ChatRowListModel::setSuppressWaiting(bool suppress) {
    if (_suppressWaiting == suppress) return;
    _suppressWaiting = suppress;
    Q_EMIT suppressWaitingChanged();
    apply(0);
}

// Stores and announces the mode but does not touch the rows. setRows() and setMessages() call it
// first, so that kinds read during the following row signals are already worked out with the new
// mode.
void ChatRowListModel::setDisplayMode(ChatDisplayMode mode) {
    if (mode == _mode) return;
    _mode = mode;
    Q_EMIT displayModeChanged();
}

void ChatRowListModel::setRows(NormalizedRows rows, ChatDisplayMode mode) {
    setDisplayMode(mode);
    // The replaced rows have no known unchanged beginning, hence the comparison from 0.
    _normalizer.replace(std::move(rows));
    apply(0);
}

void ChatRowListModel::setMessages(bool isBusy, const MessageList &messages, ChatDisplayMode mode,
                                   const IterationDurations &iterationDurations, const QString &askedCallId) {
    setDisplayMode(mode);
    // update() returns the index of the first row to compare again, which keeps a streaming turn
    // from costing a pass over the whole history.
    apply(_normalizer.update(isBusy, messages, mode, iterationDurations, askedCallId));
}

// Brings the list in line with the normalizer's rows in two steps, removals first and then one
// forward walk. Keys must be unique among the rows, because a key is all that ties a new row to
// its old entry.
void ChatRowListModel::apply(size_t from) {
    // Rows before `from` are as they were; only the rest is compared with the list.
    const NormalizedRows &source = _normalizer.rows();
    // Suppressed waiting rows are in the source but not in the list, so the two indexes can
    // differ: with from = 6 and one suppressed row before it, base is 5.
    size_t base = 0;  // where source[from] sits in the list
    for (size_t i = 0; i < from; ++i)
        if (!(_suppressWaiting && source[i].isWaiting)) ++base;
    // Copies, because the entries are later moved out of this vector into the list while the
    // normalizer keeps its own.
    NormalizedRows rows;
    rows.reserve(source.size() - from);
    for (size_t i = from; i < source.size(); ++i)
        if (!(_suppressWaiting && source[i].isWaiting)) rows.push_back(source[i]);
    // The rows from `from` on start a turn (or the list), so the earlier rows' flags stand.
    const std::vector<bool> frozen = rowsFrozenFlags(rows);
    const int before = count();
    // Has to be read before any change, as it decides at the end between hydrated and
    // tailAppended.
    const bool wasEmpty = _rows.empty();

    std::unordered_map<QString, size_t> wanted;
    for (size_t i = 0; i < rows.size(); ++i) wanted.emplace(rows[i].key, i);

    // 1. Rows whose key is gone leave, in contiguous runs from the end.
    bool removed = false;
    // Going from the end keeps the lower positions valid after an erase. With A B C D E in the
    // list and only A and E wanted, B to D leave in a single removal of 1 to 3. Rows before base
    // are not visited.
    for (int i = count() - 1; i >= int(base);) {
        if (wanted.count(_rows[size_t(i)].row.key)) {
            --i;
            continue;
        }
        int first = i;
        while (first > int(base) && !wanted.count(_rows[size_t(first - 1)].row.key)) --first;
        removed = true;
        // The begin call must come before the vector changes and the end call after it, as
        // attached views adjust their indexes between the two. The same holds for the moves and
        // insertions below.
        beginRemoveRows({}, first, i);
        _rows.erase(_rows.begin() + first, _rows.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }

    // 2. Walk the new order: keep, move into place, or insert runs of new rows.
    bool tailOnly = !wasEmpty && !removed;
    // Key of the last inserted row that is a prompt of the user; reported only if the whole update
    // turns out to be an append.
    QString appendedPrompt;
    QSet<QString> present;  // keys already in the list (new keys are unique, so this needs no update)
    present.reserve(qsizetype(_rows.size() - base));
    for (size_t i = base; i < _rows.size(); ++i) present.insert(_rows[i].row.key);
    // At the start of each pass the list positions from base up to base + n already hold the first
    // n new rows. The loop moves n forward on a match or an insertion; a move leaves it in place.
    for (size_t n = 0; n < rows.size();) {
        const size_t i = base + n;  // the list position of rows[n]
        if (i < _rows.size() && _rows[i].row.key == rows[n].key) {
            // The flag is compared on its own, because a later block can freeze a row whose
            // content has not changed. Equal rows emit nothing, which spares their delegates an
            // update.
            if (!(_rows[i].row == rows[n]) || _rows[i].frozen != frozen[n]) {
                _rows[i].row = std::move(rows[n]);
                _rows[i].frozen = frozen[n];
                const QModelIndex at = index(int(i));
                Q_EMIT dataChanged(at, at);
            }
            ++n;
            continue;
        }
        // Somewhere later in the current list: move it up.
        size_t found = _rows.size();
        // Starts behind i, since position i was just compared. Example: the list A B C is to
        // become A C B; at n = 1 the key C is found at 2 and moved to 1, and B then already fits.
        for (size_t j = i + 1; j < _rows.size(); ++j)
            if (_rows[j].row.key == rows[n].key) {
                found = j;
                break;
            }
        if (found < _rows.size()) {
            tailOnly = false;
            // The target always lies above the source here (i < found), so it needs none of the
            // offset that Qt asks for in downward moves.
            beginMoveRows({}, int(found), int(found), {}, int(i));
            // The entry is taken out before the erase and put back at i; as i is smaller than
            // found, the erase does not shift the target position.
            Entry e = std::move(_rows[found]);
            _rows.erase(_rows.begin() + qsizetype(found));
            _rows.insert(_rows.begin() + qsizetype(i), std::move(e));
            endMoveRows();
            // The moved entry still holds the old content. The next pass finds the key at i and
            // updates the content if it differs.
            continue;  // compared on the next pass
        }
        // New rows: insert the run of consecutive new keys at once.
        size_t end = n;
        while (end < rows.size() && !present.contains(rows[end].key)) ++end;
        // There are still old rows behind the insertion point, so this is not an append.
        if (i < _rows.size()) tailOnly = false;
        // The last index is inclusive: two new rows at i = 5 are announced as 5 to 6. The run has
        // at least one row, because with unique keys an old key would have been found at i or
        // behind it.
        beginInsertRows({}, int(i), int(i + (end - n) - 1));
        for (size_t k = n; k < end; ++k) {
            const UserMessage *u = rows[k].message && !rows[k].block ? rows[k].message->as<UserMessage>() : nullptr;
            // Tool results, meta messages and queued prompts are user messages by type but do not
            // count as a new prompt. The key is copied here, before the next statement moves the
            // row away.
            if (u && !u->toolCallId && !u->isMeta && !u->isQueuedPrompt) appendedPrompt = rows[k].key;
            _rows.insert(_rows.begin() + qsizetype(base + k), Entry{std::move(rows[k]), frozen[k]});
        }
        endInsertRows();
        n = end;
    }

    const int after = count();
    // Equal numbers of removed and inserted rows leave the count as it was and emit no
    // countChanged, although the rows changed.
    if (after != before) Q_EMIT countChanged();
    // The first fill is reported as hydrated only, even if it contains a prompt, so that loading a
    // history is not taken for new messages arriving.
    if (wasEmpty && after > 0) Q_EMIT hydrated();
    else if (tailOnly && after > before) {
        Q_EMIT tailAppended();
        if (!appendedPrompt.isEmpty()) Q_EMIT userPromptAppended(appendedPrompt);
    }
}

// Linear search over the visible rows; -1 when the key is not listed, for instance for a
// suppressed waiting row.
int ChatRowListModel::indexOfKey(const QString &key) const {
    for (size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i].row.key == key) return int(i);
    return -1;
}

void ChatRowListModel::toggleGroup(const QString &key) {
    // remove() returns false if the key was not in the set, and only then is it inserted, which
    // makes the call a toggle.
    if (!_expanded.remove(key)) _expanded.insert(key);
    const int i = indexOfKey(key);
    // The expanded state is kept by key even while the row is not listed; just the notification is
    // left out then. Naming the role limits the update to the bindings that use it.
    if (i >= 0) Q_EMIT dataChanged(index(i), index(i), {ExpandedRole});
}

// The list is flat, so a valid parent has no children.
int ChatRowListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : count(); }

// Builds one map per child that can be shown. Empty thinking and children that are neither
// thinking nor a tool call are left out, so the result can be shorter than groupChildren.
QVariant ChatRowListModel::groupChildrenData(const NormalizedRow &row) const {
    QVariantList out;
    for (const NormalizedRow &child : row.groupChildren) {
        QVariantMap m{{QStringLiteral("key"), child.key}};
        if (const ThinkingBlock *t = child.block ? child.block->as<ThinkingBlock>() : nullptr) {
            if (t->thinking.isEmpty()) continue;
            m[QStringLiteral("kind")] = QStringLiteral("thinking");
            m[QStringLiteral("text")] = t->thinking;
        } else if (const ToolUseBlock *tool = child.block ? child.block->as<ToolUseBlock>() : nullptr) {
            const ToolCategory category = toolCategory(tool->toolName, tool->arguments);
            // The memory tools are reduced to one line of text, whose wording depends on whether
            // the group is still running; other tools pass their whole block on.
            if (category == ToolCategory::memoryWrite || category == ToolCategory::memoryRead
                || category == ToolCategory::memorySearch || category == ToolCategory::memoryDelete) {
                m[QStringLiteral("kind")] = QStringLiteral("memoryLine");
                m[QStringLiteral("text")] = categoryToolLabel(1, category, row.groupRunning);
            } else {
                m[QStringLiteral("kind")] = QStringLiteral("toolCall");
                m[QStringLiteral("block")] = rowsJsonToVariant(child.block->toJson());
                // Stays an invalid QVariant as long as the call has no result message.
                m[QStringLiteral("toolResult")] =
                    child.toolResult && child.toolResult->message ? rowsJsonToVariant(child.toolResult->message->toJson()) : QVariant();
            }
        } else {
            continue;
        }
        out << m;
    }
    return out;
}

QVariant ChatRowListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Entry &e = _rows[size_t(index.row())];
    const NormalizedRow &row = e.row;
    // Null for block rows, even if they carry a message; the bubble, working directory and context
    // usage roles then return their empty values.
    const UserMessage *user = row.message && !row.block ? row.message->as<UserMessage>() : nullptr;
    switch (role) {
    case KeyRole: return row.key;
    case KindRole: return chatRowKindName(chatRowKind(row, _mode));
    case InsetRole: return chatRowIsInset(row);
    case TextRole:
        // The block takes precedence over the message. A block that is neither text nor thinking,
        // such as a tool call, has an invalid value here, while a row with neither block nor
        // message gives an empty string.
        if (row.block) {
            if (const TextBlock *t = row.block->as<TextBlock>()) return t->text;
            if (const ThinkingBlock *t = row.block->as<ThinkingBlock>()) return t->thinking;
            return {};
        }
        if (row.message && row.message->as<SystemMessage>()) {
            const SystemMessage &s = *row.message->as<SystemMessage>();
            if (s.subtype == SystemSubtype::memorySaved) return memorySavedLineText(s);
            return s.content.value_or(QString());
        }
        return row.message ? row.message->content().value_or(QString()) : QString();
    case BlockRole: return row.block ? rowsJsonToVariant(row.block->toJson()) : QVariant();
    case ToolResultRole:
        return row.toolResult && row.toolResult->message && row.toolResult->message->as<UserMessage>()
                   ? rowsJsonToVariant(row.toolResult->message->toJson())
                   : QVariant();
    case ToolResultIsErrorRole: {
        const UserMessage *r = row.toolResult && row.toolResult->message ? row.toolResult->message->as<UserMessage>() : nullptr;
        // False both for a successful result and while there is none; ToolResultRole tells the two
        // apart.
        return r && r->isError;
    }
    case AgentResultRole: {
        // The JSON text is parsed anew at each read of this role; nothing is cached in the row.
        const auto data = agentResultData(row.toolResult.get());
        return data ? rowsJsonToVariant(*data) : QVariant();
    }
    case PersonaIdRole: return row.personaId.value_or(QString());
    case FrozenRole: return e.frozen;
    case TurnEndRole: return row.isTurnEnd;
    // An invalid value means that the row has no turn text, which differs from a text that is
    // empty.
    case TurnTextRole: return row.turnText ? QVariant(*row.turnText) : QVariant();
    case TurnDurationMsRole: return row.turnDuration ? QVariant::fromValue(qint64(row.turnDuration->count())) : QVariant();
    case BudgetTokensRole: return rowsOptInt(row.budgetTokens);
    case BudgetLimitRole: return rowsOptInt(row.budgetLimit);
    case BudgetNudgesRole: return rowsOptInt(row.budgetNudges);
    case GroupSummaryRole: return row.groupSummary();
    case GroupRunningRole: return row.groupRunning;
    case GroupChildrenRole: return row.isIterationGroup ? groupChildrenData(row) : QVariant();
    // Looked up by key and not by position, so a group stays open when rows are moved or inserted
    // around it.
    case ExpandedRole: return _expanded.contains(row.key);
    case BubbleRole: return user ? QVariant(rowsBubbleData(*user)) : QVariant();
    case BashOutputRole: return row.bashOutput.value_or(QString());
    case BashCwdRole: return user ? user->bashCwd.value_or(QString()) : QString();
    case ContextUsageRole: return user && user->contextUsageData ? QVariant(user->contextUsageData->toVariantMap()) : QVariant();
    case AnswerMarkRole: return row.answerMark;
    default: return {};
    }
}

// These names are what QML delegates bind to, so renaming one here needs the same change there. A
// role handled in data() is reachable by name only through an entry in this table.
QHash<int, QByteArray> ChatRowListModel::roleNames() const {
    return {
        {KeyRole, "key"},
        {KindRole, "kind"},
        {InsetRole, "inset"},
        {TextRole, "text"},
        {BlockRole, "block"},
        {ToolResultRole, "toolResult"},
        {ToolResultIsErrorRole, "toolResultIsError"},
        {AgentResultRole, "agentResult"},
        {PersonaIdRole, "personaId"},
        {FrozenRole, "frozen"},
        {TurnEndRole, "turnEnd"},
        {TurnTextRole, "turnText"},
        {TurnDurationMsRole, "turnDurationMs"},
        {BudgetTokensRole, "budgetTokens"},
        {BudgetLimitRole, "budgetLimit"},
        {BudgetNudgesRole, "budgetNudges"},
        {GroupSummaryRole, "groupSummary"},
        {GroupRunningRole, "groupRunning"},
        {GroupChildrenRole, "groupChildren"},
        {ExpandedRole, "expanded"},
        {BubbleRole, "bubble"},
        {BashOutputRole, "bashOutput"},
        {BashCwdRole, "bashCwd"},
        {ContextUsageRole, "contextUsage"},
        {AnswerMarkRole, "answerMark"},
    };
}

}  // namespace tl
