#pragma once
// The skills and prompt commands invoked in a session, with the text they expanded to, so
// that a compaction can attach them again and a reloaded session can rebuild the list.
#include <QDateTime>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

#include "types/message.h"

namespace tl {

struct InvokedSkillInfo {
    QString commandName;
    QString skillRoot;  // the skill's folder; empty when it has none
    QString content;
    QDateTime invokedAt;
    bool operator==(const InvokedSkillInfo &) const = default;
};

/// Entries keyed ":" + command name, in insertion order.
using InvokedSkillMap = std::vector<std::pair<QString, InvokedSkillInfo>>;

class SessionSkillState {
public:
    /// `now` gives the invocation times (default: the clock).
    explicit SessionSkillState(std::function<QDateTime()> now = {}) : _now(std::move(now)) {}
    /// Stores the invocation now, replacing an earlier one of the same name (which keeps its place).
    void addSkill(const QString &commandName, const QString &skillRoot, const QString &content);
    InvokedSkillMap getInvokedSkillsForAgent() const { return _skills; }
    /// Rebuilds entries from the invoked skills of the user messages, later ones winning.
    static void restoreInvokedSkillsFromMessages(const MessageList &messages, SessionSkillState &state);

    static QString keyFor(const QString &commandName) { return QStringLiteral(":") + commandName; }

private:
    void put(const QString &commandName, const QString &skillRoot, const QString &content);
    InvokedSkillMap _skills;
    std::function<QDateTime()> _now;
};

}  // namespace tl
