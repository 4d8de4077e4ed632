/*
 * Turns agent files, Markdown with a YAML frontmatter, into SubagentDefinition objects. The load
 * functions pick a folder and a source, loadAgentsFromDir walks the folder, and _loadAgentFromFile
 * builds one definition from what parseAgentFile splits off. The frontmatter goes through JSON, so
 * the field readers deal with plain JSON types and ignore a value of the wrong type. A file that
 * cannot be used is left out without an error, and the others still load.
 */
#include "services/agents/custom_agent_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <yaml-cpp/yaml.h>

#include "utils/file_tools_sandbox.h"
#include "utils/settings/managed_settings.h"
#include "utils/yaml_budget.h"

namespace tl {

namespace {

Json yamlToJson(const YAML::Node &node) {
    switch (node.Type()) {
    case YAML::NodeType::Sequence: {
        Json array = Json::array();
        for (const YAML::Node &item : node) array.push_back(yamlToJson(item));
        return array;
    }
    case YAML::NodeType::Map: {
        Json object = Json::object();
        // A key that is itself a list or a map has no text form: the conversion throws a
        // YAML::Exception, which parseAgentFile turns into none.
        for (const auto &entry : node) object[entry.first.as<std::string>()] = yamlToJson(entry.second);
        return object;
    }
    case YAML::NodeType::Scalar: {
        const std::string text = node.Scalar();
        // yaml-cpp tags a quoted scalar "!", so "true" or "5" in quotes stays text.
        if (node.Tag() == "!") return text;  // quoted
        if (text == "true") return true;
        if (text == "false") return false;
        try {
            std::size_t used = 0;
            const long long number = std::stoll(text, &used);
            // stoll stops at the first character that does not fit: "12abc" gives 12 with 2 of 5
            // characters used and so stays text, as does "1.5". Text without a number, or a number
            // out of range, throws and ends as text too.
            if (used == text.size()) return number;
        } catch (...) {
        }
        return text;
    }
    default: return nullptr;
    }
}

/// A text value, trimmed; none when absent, not text or blank.
std::optional<QString> frontmatterText(const Json &fm, const char *key) {
    auto it = fm.find(key);
    if (it == fm.end() || !it->is_string()) return std::nullopt;
    const QString text = it->get<QString>().trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

/// A list of names: a YAML list, or a comma-separated text.
std::optional<QStringList> frontmatterList(const Json &fm, const char *key) {
    auto it = fm.find(key);
    if (it == fm.end() || it->is_null()) return std::nullopt;
    QStringList out;
    if (it->is_array()) {
        for (const Json &item : *it)
            if (item.is_string() && !item.get<QString>().trimmed().isEmpty()) out << item.get<QString>().trimmed();
    } else if (it->is_string()) {
        for (const QString &part : it->get<QString>().split(u',', Qt::SkipEmptyParts))
            if (!part.trimmed().isEmpty()) out << part.trimmed();
    } else {
        return std::nullopt;
    }
    // The list may be empty, which differs from none: "tools: []" gives an empty list, a missing
    // or null key gives none.
    return out;
}

}  // namespace

std::optional<AgentFileParts> parseAgentFile(const QString &text) {
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!normalized.startsWith(QStringLiteral("---\n"))) return std::nullopt;
    // The search starts at the newline of the opening line, so an empty block, "---" directly
    // followed by "---", is found as well.
    const qsizetype end = normalized.indexOf(QStringLiteral("\n---"), 3);
    if (end < 0) return std::nullopt;
    // The block keeps its last newline. For "---\nname: a\n---\nHi", end is 11 and mid(4, 8) gives
    // "name: a\n"; the body scan starts at 15, the newline after the closing dashes.
    const QString yaml = normalized.mid(4, end - 4 + 1);
    qsizetype bodyStart = end + 4;
    while (bodyStart < normalized.size() && normalized.at(bodyStart) != u'\n') ++bodyStart;
    AgentFileParts parts;
    try {
        const YAML::Node node = YAML::Load(yaml.toStdString());
        // Checked before the conversion, because yamlToJson copies a node again for each alias to
        // it, and a short text could grow into a huge JSON value.
        if (!yamlWithinNodeBudget(node)) return std::nullopt;
        // An empty block is a null node and leaves the frontmatter an empty object; a list or a
        // bare scalar is refused.
        if (node.IsMap()) parts.frontmatter = yamlToJson(node);
        else if (!node.IsNull()) return std::nullopt;
    } catch (const YAML::Exception &) {
        return std::nullopt;
    }
    parts.body = normalized.mid(bodyStart);
    return parts;
}

namespace {

// A text entry refers to a server by name; an object with one key, such as {"files": {...}},
// defines one inline. Entries of another shape are skipped, and none is returned when nothing is
// left.
std::optional<std::vector<AgentMcpServerSpec>> _parseMcpServers(const Json &list) {
    if (!list.is_array() || list.empty()) return std::nullopt;
    std::vector<AgentMcpServerSpec> specs;
    for (const Json &entry : list) {
        if (entry.is_string()) {
            const QString name = entry.get<QString>().trimmed();
            if (!name.isEmpty()) specs.push_back(AgentMcpServerSpec{name, std::nullopt});
        } else if (entry.is_object() && entry.size() == 1 && entry.begin().value().is_object()) {
            specs.push_back(AgentMcpServerSpec{std::nullopt, std::optional<Json>(Json(entry))});
        }
    }
    if (specs.empty()) return std::nullopt;
    return specs;
}

// Name and description are required, and without them the result is null; the other keys are
// optional.
SubagentDefinitionPtr _loadAgentFromFile(const QString &path, SubagentSource source) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    const std::optional<AgentFileParts> parts = parseAgentFile(QString::fromUtf8(file.readAll()));
    if (!parts) return nullptr;
    const Json &fm = parts->frontmatter;
    const std::optional<QString> name = frontmatterText(fm, "name");
    if (!name) return nullptr;
    std::optional<QString> whenToUse = frontmatterText(fm, "description");
    if (!whenToUse) whenToUse = frontmatterText(fm, "when-to-use");
    if (!whenToUse) return nullptr;

    auto d = std::make_shared<SubagentDefinition>();
    d->agentType = *name;
    d->whenToUse = *whenToUse;
    d->model = frontmatterText(fm, "model");
    // "inherit" means the same as giving no model.
    if (d->model == QStringLiteral("inherit")) d->model.reset();
    // frontmatterText takes text only, so a bare number is turned into text here: effort: 3
    // becomes "3".
    if (auto it = fm.find("effort"); it != fm.end() && it->is_number_integer()) d->effort = QString::number(it->get<qint64>());
    else d->effort = frontmatterText(fm, "effort");
    const std::optional<QString> memory = frontmatterText(fm, "memory");
    if (memory == QStringLiteral("user")) d->memory = AgentMemoryScope::user;
    else if (memory == QStringLiteral("project")) d->memory = AgentMemoryScope::project;
    else if (memory == QStringLiteral("local")) d->memory = AgentMemoryScope::local;
    d->tools = frontmatterList(fm, "tools");
    // A "*" anywhere in the list lifts the limit, as if the key were absent. This precedes the
    // memory step, which extends a limited list only.
    if (d->tools && d->tools->contains(QStringLiteral("*"))) d->tools.reset();
    // An agent with memory gets the file tools added to its list: "Grep" becomes Grep, Write,
    // Edit, Read.
    if (d->memory && d->tools) {
        for (const QString &needed : {QStringLiteral("Write"), QStringLiteral("Edit"), QStringLiteral("Read")})
            if (!d->tools->contains(needed)) d->tools->append(needed);
    }
    d->disallowedTools = frontmatterList(fm, "disallowedTools").value_or(QStringList());
    if (auto it = fm.find("maxTurns"); it != fm.end() && it->is_number_integer() && it->get<qint64>() > 0) d->maxTurns = int(it->get<qint64>());
    if (auto it = fm.find("background"); it != fm.end() && it->is_boolean()) d->background = it->get<bool>();
    d->skills = frontmatterList(fm, "skills").value_or(QStringList());
    QString fileName = QFileInfo(path).fileName();
    if (fileName.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)) fileName.chop(3);
    d->fileName = fileName;
    d->filePath = path;
    d->source = source;
    if (auto it = fm.find("hooks"); it != fm.end() && it->is_object()) d->hooks = *it;
    const QString body = parts->body.trimmed();
    // The prompt is captured by value, so it stays as it was at load time and needs neither the
    // file nor the parsed parts.
    d->getSystemPrompt = [body] { return body; };
    if (auto it = fm.find("mcpServers"); it != fm.end()) d->mcpServers = _parseMcpServers(*it);
    return d;
}

/// Depth first, in listing order, without following links; only regular "*.md" files (any case).
void _walkMarkdownFiles(const QString &folder, const std::function<void(const QString &path)> &visit) {
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        // Must come before isDir(), which follows links: a link to a parent folder would make the
        // recursion go round.
        if (entry.isSymLink()) continue;
        if (entry.isDir()) {
            _walkMarkdownFiles(entry.filePath(), visit);
        } else if (entry.isFile() && entry.fileName().toLower().endsWith(QStringLiteral(".md"))) {
            visit(entry.filePath());
        }
    }
}

}  // namespace

std::vector<SubagentDefinitionPtr> loadAgentsFromDir(const QString &folder, SubagentSource source) {
    std::vector<SubagentDefinitionPtr> out;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return out;
    _walkMarkdownFiles(folder, [&out, source](const QString &path) {
        try {
            if (auto definition = _loadAgentFromFile(path, source)) out.push_back(definition);
        } catch (...) {
        }
    });
    return out;
}

std::vector<SubagentDefinitionPtr> loadUserAgents(const QString &userId) {
    return loadAgentsFromDir(FileToolsSandbox::userAgentsPath(userId), SubagentSource::user);
}

std::vector<SubagentDefinitionPtr> loadProjectAgents(const QString &userId, const QString &projectId) {
    return loadAgentsFromDir(FileToolsSandbox::projectAgentsPath(userId, projectId), SubagentSource::project);
}

std::vector<SubagentDefinitionPtr> loadManagedAgents() {
    const QString root = managedSettingsDirPath();
    // An empty root would make the path below relative to the working directory.
    if (root.isEmpty()) return {};
    return loadAgentsFromDir(QDir(root).filePath(QStringLiteral(".zazova/agents")), SubagentSource::policy);
}

bool agentsRestrictedToPlugins() {
    const std::optional<Json> managed = loadManagedFileSettings();
    return managed && isRestrictedToPluginOnly(*managed, QStringLiteral("agents"));
}

}  // namespace tl
