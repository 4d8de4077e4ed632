/*
 * Reads and writes the project records as JSON objects, with the local state nesting a ProjectMeta
 * under "meta". Each toJson uses the keys its fromJson looks up, so the two must change together.
 * The readers take their values through the settings_read helpers, except for the project kind.
 */
#include "utils/settings/project_meta.h"

#include "utils/json.h"
#include "utils/settings/settings_json_read.h"

namespace tl {

QString projectKindName(ProjectKind kind) {
    return kind == ProjectKind::sandbox ? QStringLiteral("sandbox") : QStringLiteral("user");
}

ProjectMeta ProjectMeta::fromJson(const Json &o) {
    ProjectMeta m;
    m.id = settings_read::requiredText(o, "id");
    m.name = settings_read::requiredText(o, "name");
    const auto kind = o.find("kind");
    // The kind is read leniently: only the exact string "sandbox" selects it, and a missing,
    // unknown or non-string value becomes a user project instead of an error. The spelling must
    // match projectKindName.
    m.kind = kind != o.end() && kind->is_string() && kind->get<std::string>() == "sandbox" ? ProjectKind::sandbox
                                                                                          : ProjectKind::user;
    m.createdAt = settings_read::optText(o, "created_at");
    return m;
}

Json ProjectMeta::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["kind"] = projectKindName(kind);
    j["created_at"] = createdAt;
    return j;
}

LocalProjectState LocalProjectState::fromJson(const Json &o) {
    LocalProjectState s;
    s.rootPath = settings_read::optText(o, "root_path");
    s.additionalWorkingDirectories = settings_read::textList(o, "additional_working_directories", {});
    s.lastUsedAt = settings_read::optText(o, "last_used_at");
    s.remoteId = settings_read::optText(o, "remote_id");
    s.lastSyncedAt = settings_read::optText(o, "last_synced_at");
    const Json &meta = settings_read::valueOrNull(o, "meta");
    // Null leaves the field unset; another value has to be an object with the texts ProjectMeta
    // requires.
    if (!meta.is_null()) s.meta = ProjectMeta::fromJson(settings_read::requireObject(meta, "meta"));
    s.instructionsBase = settings_read::optText(o, "instructions_base");
    return s;
}

Json LocalProjectState::toJson() const {
    Json j = Json::object();
    j["root_path"] = rootPath;
    j["additional_working_directories"] = additionalWorkingDirectories;
    j["last_used_at"] = lastUsedAt;
    j["remote_id"] = remoteId;
    j["last_synced_at"] = lastSyncedAt;
    // An unset meta is written as null, which fromJson reads back as unset.
    j["meta"] = meta ? meta->toJson() : Json();
    j["instructions_base"] = instructionsBase;
    return j;
}

}  // namespace tl
