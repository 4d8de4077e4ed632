// The tables behind memory sync: each user's memory notes, one row per note of a project, the
// memory files of the user's sub-agents, and the community notes every signed-in user reads,
// with the version number that tells devices when to reinstall them.
#include <QDateTime>

#include "store/backend_database.h"
#include "store/rest_query.h"
#include "store/row_names.h"
#include "tables/schema.h"

namespace tl::backend {
namespace {

/// Devices date a pulled file by its mtime and keep the later one: a row dated ahead of now
/// would win over every later change, so such a time (or none) becomes now. A time already past
/// (the file's own, as devices send it) is kept, so a pulled file keeps the time it was written.
void stampMemoryMtime(const Caller &, Json &row) {
    const auto given = row.contains("mtime") && row["mtime"].is_string() ? parseTimeMSecs(fromStd(row["mtime"].get<std::string>()))
                                                                         : std::nullopt;
    if (given && *given <= QDateTime::currentMSecsSinceEpoch()) return;
    row["mtime"] = toStd(timestampNow());
}

std::optional<QString> checkMemoryNote(const Json &row) {
    if (auto bad = plainNameProblem(QStringLiteral("project_id"), jsonString(row, "project_id"))) return bad;
    return plainNameProblem(QStringLiteral("slug"), jsonString(row, "slug"));
}

/// A file of a project's scope lives in that project's folder: it needs the project's id. A
/// user-scoped file sits under the project "__global__" (older devices may have left it empty).
std::optional<QString> checkAgentMemoryFile(const Json &row) {
    static const QStringList scopes{QStringLiteral("user"), QStringLiteral("project"), QStringLiteral("local")};
    const QString scope = jsonString(row, "scope");
    if (!scopes.contains(scope)) return QStringLiteral("scope must be user, project or local");
    const QString project = jsonString(row, "project_id");
    if (scope != QLatin1String("user") || !project.isEmpty())
        if (auto bad = plainNameProblem(QStringLiteral("project_id"), project)) return bad;
    if (auto bad = plainNameProblem(QStringLiteral("agent_type"), jsonString(row, "agent_type"))) return bad;
    return plainNameProblem(QStringLiteral("file_name"), jsonString(row, "file_name"));
}

}  // namespace

void registerMemorySyncTables(const Schema &schema) {
    // Upserts resolve on (user, project, slug); every write gives the row the user's next
    // user_seq, so a device pulling after its cursor sees every change, deletions included
    // (a deletion is a write with "deleted" set).
    TableSpec notes;
    notes.name = QStringLiteral("cc_user_memories");
    notes.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("project_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("slug"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("content"), ColumnType::Text},
        {QStringLiteral("mtime"), ColumnType::Timestamp, ColumnDefault::Now, false},
        {QStringLiteral("deleted"), ColumnType::Boolean, ColumnDefault::False, false},
    };
    notes.key = {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("slug")};
    notes.ownerColumn = QStringLiteral("user_id");
    notes.synced = true;
    notes.read = ReadRule::Owner;
    notes.write = WriteRule::Owner;
    notes.quota = true;
    notes.check = checkMemoryNote;
    notes.stampWrite = stampMemoryMtime;
    schema.tables.add(std::move(notes));

    // Sub-agents' memory files, one row per file of an agent's folder in one scope. Upserts
    // resolve on (user, project, scope, agent type, file name); user-scoped files carry the
    // project "__global__". As with the notes, every write (a deletion sets "deleted") gives the
    // row the user's next user_seq.
    TableSpec agentFiles;
    agentFiles.name = QStringLiteral("cc_agent_memory_files");
    agentFiles.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("project_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("scope"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("agent_type"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("file_name"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("content"), ColumnType::Text},
        {QStringLiteral("mtime"), ColumnType::Timestamp, ColumnDefault::Now, false},
        {QStringLiteral("deleted"), ColumnType::Boolean, ColumnDefault::False, false},
    };
    agentFiles.key = {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("scope"),
                      QStringLiteral("agent_type"), QStringLiteral("file_name")};
    agentFiles.ownerColumn = QStringLiteral("user_id");
    agentFiles.synced = true;
    agentFiles.read = ReadRule::Owner;
    agentFiles.write = WriteRule::Owner;
    agentFiles.quota = true;
    agentFiles.check = checkAgentMemoryFile;
    agentFiles.stampWrite = stampMemoryMtime;
    schema.tables.add(std::move(agentFiles));

    // Published centrally: only the service key writes them. The publisher raises the version
    // row after changing the set; devices reinstall the whole set when it grows.
    TableSpec community;
    community.name = QStringLiteral("cc_community_memories");
    community.columns = {
        {QStringLiteral("slug"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("type"), ColumnType::Text},
        {QStringLiteral("description"), ColumnType::Text},
        {QStringLiteral("body"), ColumnType::Text},
        {QStringLiteral("mtime"), ColumnType::Timestamp, ColumnDefault::Now, false},
    };
    community.key = {QStringLiteral("slug")};
    community.timestamps = true;
    community.read = ReadRule::SignedIn;
    community.write = WriteRule::Nobody;
    schema.tables.add(std::move(community));

    TableSpec version;
    version.name = QStringLiteral("cc_community_memory_version");
    version.columns = {
        {QStringLiteral("id"), ColumnType::Integer, ColumnDefault::Zero, false},
        {QStringLiteral("version"), ColumnType::Integer, ColumnDefault::Zero, false},
    };
    version.key = {QStringLiteral("id")};
    version.timestamps = true;
    version.read = ReadRule::SignedIn;
    version.write = WriteRule::Nobody;
    schema.tables.add(std::move(version));
}

}  // namespace tl::backend
