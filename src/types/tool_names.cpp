/*
 * Resolves tool names regardless of letter case through a table built once, on the first lookup.
 * The set conversion sends each name through the same lookup, so spellings such as "read" and
 * "READ" end up as the single entry "Read".
 */
#include "types/tool_names.h"

#include <QHash>

namespace tl {

std::optional<QString> ToolNames::aliasToolNameToTl(const QString &name) {
    static const QHash<QString, QString> kTable = [] {
        QHash<QString, QString> t;
        for (const char *canonical :
             {"Bash", "PowerShell", "Read", "Edit", "Write", "Delete", "Glob", "Grep", "Agent", "TaskCreate",
              "TaskGet", "TaskList", "TaskUpdate", "TaskOutput", "TaskStop", "SendMessage", "SendUserFile",
              "AskUserQuestion", "EnterPlanMode", "ExitPlanMode", "WebFetch", "LSP", "ToolSearch", "Skill",
              "CronCreate", "CronDelete", "CronList"}) {
            const QString c = QString::fromLatin1(canonical);
            // Keys are lowercased exactly as the lookup lowercases its argument; the value keeps
            // the canonical spelling.
            t.insert(c.toLower(), c);
        }
        return t;
    }();
    auto it = kTable.constFind(name.toLower());
    if (it == kTable.constEnd()) return std::nullopt;
    return *it;
}

QSet<QString> ToolNames::canonicalToolSet(const QStringList &names) {
    QSet<QString> out;
    for (const QString &name : names)
        if (auto canonical = aliasToolNameToTl(name)) out.insert(*canonical);
    return out;
}

}  // namespace tl
