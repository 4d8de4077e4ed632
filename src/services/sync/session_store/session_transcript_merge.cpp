#include "services/sync/session_store/session_transcript_merge.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tl {

namespace {

struct MergeLine {
    QByteArray text;  // as the copy stores it
    QString key;      // "u:" + uuid, or "t:" + the text of a line without one
    bool chain = false;   // a conversation line: it moves the chain's tail
    bool linked = false;  // it carries "parent_uuid"
    bool prompt = false;  // a prompt the user wrote: a turn starts here
    bool answer = false;  // the model's reply
    bool result = false;  // a tool call's result, or a line the loop adds within a turn
    std::optional<QString> uuid;
    std::optional<QString> parent;  // none for a root
};

std::optional<QString> mergeTextAt(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

/// The copy's lines, each key once (the first occurrence).
std::vector<MergeLine> mergeLinesOf(const QByteArray &bytes) {
    static const QSet<QString> metadataSubtypes{QStringLiteral("ai_title"), QStringLiteral("user_title"),
                                                QStringLiteral("forked_from"), QStringLiteral("project_id"),
                                                QStringLiteral("model_id")};
    std::vector<MergeLine> out;
    QSet<QString> seen;
    for (const QByteArray &raw : bytes.split('\n')) {
        MergeLine line;
        line.text = raw.trimmed();
        if (line.text.isEmpty()) continue;
        if (const std::optional<Json> object = parseJson(line.text); object && object->is_object()) {
            line.uuid = mergeTextAt(*object, "uuid");
            const bool metadata = mergeTextAt(*object, "type") == QLatin1String("system") &&
                                  metadataSubtypes.contains(mergeTextAt(*object, "subtype").value_or(QString()));
            line.chain = line.uuid && !metadata;
            line.linked = object->contains("parent_uuid");
            line.parent = mergeTextAt(*object, "parent_uuid");
            line.answer = line.chain && mergeTextAt(*object, "type") == QLatin1String("assistant");
            const auto meta = object->find("is_meta");
            const std::optional<QString> type = mergeTextAt(*object, "type");
            line.prompt = line.chain && type == QLatin1String("user") && !object->contains("tool_call_id") &&
                          !(meta != object->end() && meta->is_boolean() && meta->get<bool>());
            line.result = line.chain && !line.prompt && (type == QLatin1String("user") || type == QLatin1String("attachment"));
        }
        line.key = line.uuid ? QStringLiteral("u:") + *line.uuid : QStringLiteral("t:") + QString::fromUtf8(line.text);
        if (seen.contains(line.key)) continue;
        seen.insert(line.key);
        out.push_back(std::move(line));
    }
    return out;
}

QByteArray relinkedTo(const MergeLine &line, const std::optional<QString> &parent) {
    Json object = parseJson(line.text).value_or(Json::object());
    object["parent_uuid"] = parent ? Json(toStd(*parent)) : Json();
    return QByteArray::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

/// What one copy added after a shared line: its conversation lines one turn (a prompt and all
/// that answered it) to a block, each other line on its own.
struct MergeUnit {
    bool local = false;
    std::vector<const MergeLine *> lines;
    /// The rest of the turn open at the shared line (its answer, or the result of a call it
    /// made that waited for the user), rather than a turn of its own.
    bool continuesTurn() const { return !lines.empty() && (lines.front()->answer || lines.front()->result); }
};

void addUnitsOf(const std::vector<const MergeLine *> &run, bool local, std::vector<MergeUnit> &units) {
    MergeUnit block{local, {}};
    for (const MergeLine *line : run) {
        if (!line->chain) {
            units.push_back(MergeUnit{local, {line}});
            continue;
        }
        if (line->prompt && !block.lines.empty()) units.push_back(std::exchange(block, MergeUnit{local, {}}));
        block.lines.push_back(line);
    }
    if (!block.lines.empty()) units.push_back(std::move(block));
}

class TranscriptMerger {
public:
    explicit TranscriptMerger(bool preferLocal) : _preferLocal(preferLocal) {}

    TranscriptMerge run(const QByteArray &localBytes, const QByteArray &remoteBytes) {
        const std::vector<MergeLine> local = mergeLinesOf(localBytes), remote = mergeLinesOf(remoteBytes);
        QSet<QString> remoteKeys;
        for (const MergeLine &line : remote) remoteKeys.insert(line.key);
        // The local lines only the local copy holds, by the shared conversation line they follow
        // ("" before any). A title, model or project line both hold is no such anchor: the two
        // copies may hold it in different places (each merge orders those lines anew), and an
        // answer written after it here may still finish the turn open before it. It goes with
        // the remote copy's additions.
        QHash<QString, std::vector<const MergeLine *>> localAfter;
        QHash<QString, const MergeLine *> localShared;
        QString anchor;
        for (const MergeLine &line : local) {
            if (remoteKeys.contains(line.key)) {
                localShared.insert(line.key, &line);
                if (line.chain) anchor = line.key;
            } else {
                localAfter[anchor].push_back(&line);
            }
        }
        std::vector<const MergeLine *> remoteRun;
        anchor.clear();
        for (const MergeLine &line : remote) {
            const MergeLine *mine = localShared.value(line.key);
            const bool anchors = mine && line.chain;
            if (anchors) {
                emitGap(remoteRun, localAfter.value(anchor));
                remoteRun.clear();
                anchor = line.key;
            }
            // Which version of a line both hold, once the lines before it are placed.
            const MergeLine *chosen = mine && mine->text != line.text && prefersLocal(*mine, line) ? mine : &line;
            _ahead = _ahead || chosen != &line;
            if (anchors) put(line, chosen->text);
            else remoteRun.push_back(chosen);
        }
        emitGap(remoteRun, localAfter.value(anchor));
        return TranscriptMerge{_out.isEmpty() ? QByteArray() : _out.join('\n') + '\n', _ahead};
    }

private:
    void put(const MergeLine &line, const QByteArray &text) {
        if (line.chain && line.uuid) _position.insert(*line.uuid, int(_out.size()));
        _out << text;
        if (line.chain) _tail = line.uuid;
    }

    /// Which version of a line both copies hold goes on. Two versions that differ in their
    /// link only are one of them relinked by an earlier merge: the later link wins, so a merge
    /// is never undone. Otherwise the local version wins while it holds unsent changes.
    bool prefersLocal(const MergeLine &mine, const MergeLine &theirs) const {
        Json a = parseJson(mine.text).value_or(Json()), b = parseJson(theirs.text).value_or(Json());
        if (a.is_object() && b.is_object()) {
            a.erase("parent_uuid");
            b.erase("parent_uuid");
            if (a == b) return positionOf(mine.parent) > positionOf(theirs.parent);
        }
        return _preferLocal;
    }
    int positionOf(const std::optional<QString> &uuid) const { return uuid ? _position.value(*uuid, -1) : -1; }

    void emitGap(const std::vector<const MergeLine *> &remoteRun, const std::vector<const MergeLine *> &localRun) {
        std::vector<MergeUnit> units;
        addUnitsOf(remoteRun, false, units);
        addUnitsOf(localRun, true, units);
        // The rest of the turn open at the shared line comes first, whenever it was written: a
        // question still being answered on one device keeps its answer next to it, and a prompt
        // the other device sent meanwhile follows that answer. Then the rest in the order it
        // reached the backend: the remote copy's (there already) before this copy's (on its way
        // up), each copy's in its own order. Title, model and project lines too: the one that
        // reaches the backend last ends last, so the latest rename to arrive wins. The devices'
        // clocks may be hours apart, so the times they wrote decide nothing here.
        std::stable_sort(units.begin(), units.end(), [](const MergeUnit &a, const MergeUnit &b) {
            if (a.continuesTurn() != b.continuesTurn()) return a.continuesTurn();
            return !a.local && b.local;
        });
        const std::optional<QString> sharedTail = _tail;
        // The last conversation line placed of each copy's additions (the shared one at first).
        std::optional<QString> lastOf[2] = {sharedTail, sharedTail};
        for (const MergeUnit &unit : units) {
            _ahead = _ahead || unit.local;
            std::optional<QString> &last = lastOf[unit.local ? 1 : 0];
            for (std::size_t i = 0; i < unit.lines.size(); ++i) {
                const MergeLine &line = *unit.lines[i];
                // The turn went on from where its copy's previous turn ended, but the other copy's
                // lines placed before it now stand there: it continues after them, so the turns
                // of both sit in one chain, in the order placed here. (A turn written from an
                // earlier message, a rewind, keeps its link.)
                if (i == 0 && line.chain && line.linked && line.parent != _tail && line.parent == last) {
                    _ahead = true;
                    put(line, relinkedTo(line, _tail));
                } else {
                    put(line, line.text);
                }
                if (line.chain) last = line.uuid;
            }
        }
    }

    bool _preferLocal;
    QByteArrayList _out;
    QHash<QString, int> _position;  // uuid of a conversation line → its place in the result
    std::optional<QString> _tail;
    bool _ahead = false;
};

}  // namespace

TranscriptMerge mergeTranscripts(const QByteArray &local, const QByteArray &remote, bool preferLocal) {
    return TranscriptMerger(preferLocal).run(local, remote);
}

}  // namespace tl
