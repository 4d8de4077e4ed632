/*
 * Converts rules and permission updates to JSON objects, and rule objects back to rules. The
 * update writer picks a lambda by the variant's type, and most of these go through two shared
 * builders, one for the rule shape and one for the directory shape. Reading throws on fields of
 * the wrong type, while writing refuses the one kind of update that has no wire form.
 */
#include "utils/permissions/permission_update_wire.h"

namespace tl {
namespace {

// Joins the lambdas into one callable for std::visit. A variant type that no lambda accepts fails
// to compile, so a new kind of update cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Json rulesUpdate(const char *type, const PermissionRuleSource &source, const QString &bucket,
                 const QList<PermissionRule> &rules) {
    Json j = Json::object();
    j["type"] = type;
    // Starting from an explicit array makes an empty rule list come out as [] and not null.
    Json list = Json::array();
    for (const PermissionRule &rule : rules) list.push_back(permissionRuleToJson(rule));
    j["rules"] = std::move(list);
    j["behavior"] = bucket;
    j["destination"] = permissionRuleSourceWireName(source);
    return j;
}

Json directoriesUpdate(const char *type, const QStringList &directories, const char *destination) {
    Json j = Json::object();
    j["type"] = type;
    j["directories"] = directories;
    j["destination"] = destination;
    return j;
}

}  // namespace

Json permissionRuleToJson(const PermissionRule &rule) {
    Json j = Json::object();
    j["toolName"] = rule.toolName;
    // Empty content is still written as "", which keeps it distinct from a rule without content.
    if (rule.ruleContent) j["ruleContent"] = *rule.ruleContent;
    return j;
}

// Keys other than the two read here are ignored, and an empty "toolName" string is accepted.
PermissionRule permissionRuleFromJson(const Json &object) {
    if (!object.is_object()) throw ArgumentError(QStringLiteral("A permission rule must be a JSON object"));
    const auto tool = object.find("toolName");
    if (tool == object.end() || !tool->is_string())
        throw ArgumentError(QStringLiteral("Permission rule field \"toolName\" must be a string"));
    PermissionRule rule{fromStd(tool->get<std::string>()), std::nullopt};
    const auto content = object.find("ruleContent");
    // The end test comes first because the iterator of a missing key must not be dereferenced.
    if (content != object.end() && !content->is_null()) {
        if (!content->is_string())
            throw ArgumentError(QStringLiteral("Permission rule field \"ruleContent\" must be a string or null"));
        rule.ruleContent = fromStd(content->get<std::string>());
    }
    return rule;
}

Json permissionUpdateToJson(const PermissionUpdate &update) {
    return std::visit(
        Overloaded{
            [](const AddRulesUpdate &u) { return rulesUpdate("addRules", u.source, u.bucket, u.rules); },
            [](const RemoveRulesUpdate &u) { return rulesUpdate("removeRules", u.source, u.bucket, u.rules); },
            [](const SetModeUpdate &u) {
                Json j = Json::object();
                j["type"] = "setMode";
                j["mode"] = permissionModeWireName(u.mode);
                j["destination"] = permissionRuleSourceWireName(u.source);
                return j;
            },
            [](const AddDirectoriesUpdate &u) {
                return directoriesUpdate("addDirectories", u.directories, "projectSettings");
            },
            [](const AddSessionDirectoriesUpdate &u) {
                // This shares its type with the project form above; only the destination tells the
                // two apart.
                return directoriesUpdate("addDirectories", u.paths, "session");
            },
            [](const RemoveDirectoriesUpdate &u) {
                return directoriesUpdate("removeDirectories", u.directories, "projectSettings");
            },
            [](const SetAutoModeRulesUpdate &) -> Json {
                // This lambda only throws, so it spells out its return type: std::visit needs the
                // same result type from each overload.
                throw UnsupportedOperationError(
                    QStringLiteral("SetAutoModeRulesUpdate has no hook/wire representation"));
            },
        },
        update);
}

}  // namespace tl
