/*
 * Turns the text of a skill or agent Markdown document into a typed record. The document is first
 * cut into a YAML block and a body, the YAML then becomes plain JSON values, and small readers
 * take one key at a time from that map. A value of an unsuitable kind is mostly dropped quietly in
 * favour of none, an empty list or a default, whereas a document without a usable name raises
 * FrontmatterFormatError. Calls share nothing but constant patterns and a constant null value, so
 * they may come in any order.
 */
#include "prompts/skills/frontmatter.h"


#include <cmath>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "utils/ecma_regex.h"
#include "utils/hooks/hook_config.h"
#include "utils/yaml_budget.h"

namespace tl {

namespace {

// ---- YAML to plain values -------------------------------------------------------------------

// Plain scalars follow the YAML 1.2 core schema: "yes", "on" and friends stay text.
Json fmResolvePlainScalar(const std::string &raw) {
    // Decimal integers are tested before reals because the real pattern matches them too; in the
    // other order "12" would become a double. Octal needs its 0o prefix, so "010" reads as ten.
    static const EcmaRegex decimalInt(QStringLiteral("^[-+]?[0-9]+$"));
    static const EcmaRegex octalInt(QStringLiteral("^0o[0-7]+$"));
    static const EcmaRegex hexInt(QStringLiteral("^0x[0-9a-fA-F]+$"));
    static const EcmaRegex real(QStringLiteral("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$"));
    static const EcmaRegex infinity(QStringLiteral("^[-+]?\\.(inf|Inf|INF)$"));
    static const EcmaRegex notANumber(QStringLiteral("^\\.(nan|NaN|NAN)$"));

    const QString text = QString::fromStdString(raw);
    if (text.isEmpty() || text == u"~" || text == u"null" || text == u"Null" || text == u"NULL") return nullptr;
    if (text == u"true" || text == u"True" || text == u"TRUE") return true;
    if (text == u"false" || text == u"False" || text == u"FALSE") return false;
    bool ok = false;
    if (decimalInt.match(text).hasMatch()) {
        const qint64 value = text.toLongLong(&ok);
        if (ok) return value;
        // Digits beyond the 64-bit range, such as 9223372036854775808, become a double and lose
        // precision.
        return text.toDouble();
    }
    if (octalInt.match(text).hasMatch()) {
        // mid(2) drops the prefix, so "0o17" gives 15. A number too large for qint64 leaves ok
        // false, matches none of the later patterns and ends up as text; the hexadecimal case
        // below behaves alike.
        const qint64 value = text.mid(2).toLongLong(&ok, 8);
        if (ok) return value;
    }
    if (hexInt.match(text).hasMatch()) {
        const qint64 value = text.mid(2).toLongLong(&ok, 16);
        if (ok) return value;
    }
    if (real.match(text).hasMatch()) return text.toDouble();
    if (infinity.match(text).hasMatch())
        return text.startsWith(u'-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (notANumber.match(text).hasMatch()) return std::numeric_limits<double>::quiet_NaN();
    return raw;
}

// yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!". That is how 5 becomes
// a number here while "5" in quotes stays text.
Json fmScalarWithTag(const YAML::Node &node) {
    const std::string &tag = node.Tag();
    if (tag == "?") return fmResolvePlainScalar(node.Scalar());
    if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool" ||
        tag == "tag:yaml.org,2002:null") {
        // An explicit core tag resolves even quoted content, so !!int "5" gives 5. Content that
        // resolves to nothing but text, such as !!int abc, falls through and is kept as text.
        const Json resolved = fmResolvePlainScalar(node.Scalar());
        if (!resolved.is_string()) return resolved;
    }
    return node.Scalar();  // quoted, or explicitly text
}

QString fmTextForm(const Json &value);

// Recursive, and an aliased node is converted again at each place that refers to it, so the result
// can be far larger than the YAML text. Null nodes become null.
Json fmYamlToJson(const YAML::Node &node) {
    switch (node.Type()) {
    case YAML::NodeType::Scalar: return fmScalarWithTag(node);
    case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const YAML::Node &item : node) list.push_back(fmYamlToJson(item));
        return list;
    }
    case YAML::NodeType::Map: {
        Json map = Json::object();
        // JSON object keys must be text, so the key 1 is stored as "1" and true as "true". Keys
        // with the same text form share one entry, and the later value replaces the earlier one.
        for (const auto &entry : node) map[toStd(fmTextForm(fmYamlToJson(entry.first)))] = fmYamlToJson(entry.second);
        return map;
    }
    default: return nullptr;
    }
}

/// The text form of a plain value as a script would print it.
QString fmTextForm(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_null()) return QStringLiteral("null");
    if (value.is_number_integer()) return QString::number(value.get<qint64>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN and the infinities are handled before dump(), because JSON has no notation for them.
        if (std::isnan(d)) return QStringLiteral("NaN");
        if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        // Whole doubles print without a fraction: 3.0 gives "3". The bound keeps the cast well
        // inside the qint64 range; larger values take the JSON number format.
        if (d == std::trunc(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
        return fromStd(Json(d).dump());
    }
    return fromStd(value.dump());
}

/// Absent when the document stands for more nodes than a frontmatter may (aliases of aliases).
std::optional<Json> fmLoadMapping(const std::string &text) {
    const YAML::Node root = YAML::Load(text);
    // An empty document, or one whose root is a list or a scalar, counts as a mapping without
    // keys.
    if (!root.IsMap()) return Json::object();
    // Must come before the conversion, which writes out aliases in full.
    if (!yamlWithinNodeBudget(root)) return std::nullopt;
    return fmYamlToJson(root);
}

// ---- Key readers ----------------------------------------------------------------------------

const Json &fmGet(const Json &map, const char *key) {
    // The shared null lets callers read a missing key without a check of their own. Otherwise the
    // result refers into the map itself, so the map must outlive it.
    static const Json null;
    if (!map.is_object()) return null;
    auto it = map.find(key);
    return it == map.end() ? null : *it;
}

// A key written without a value counts as absent. For a caller that tests this first, "platforms:"
// keeps the record's default, while "platforms: []" replaces it with an empty list.
bool fmHas(const Json &map, const char *key) { return !fmGet(map, key).is_null(); }

// Accepts text alone. An unquoted "version: 2" is a number by this point and gives none, as does
// blank text.
std::optional<QString> _optStr(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    const QString text = fromStd(value.get<std::string>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// Blank items and items that are not text are skipped. A lone text is not taken as a list of one;
// it gives an empty list.
QStringList _strList(const Json &value) {
    QStringList out;
    if (!value.is_array()) return out;
    for (const Json &item : value) {
        if (!item.is_string()) continue;
        const QString text = fromStd(item.get<std::string>()).trimmed();
        if (!text.isEmpty()) out << text;
    }
    return out;
}

// Takes a YAML list or comma-separated text, so [Read, Write] and "Read, Write" give the same two
// entries. Empty pieces, as in "Read,,Write", are dropped.
QStringList _parseAllowedTools(const Json &value) {
    if (value.is_array()) return _strList(value);
    QStringList out;
    if (!value.is_string()) return out;
    for (const QString &piece : fromStd(value.get<std::string>()).split(u',')) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) out << trimmed;
    }
    return out;
}

QStringList _parseSlashTools(const Json &value) {
    if (value.is_null()) return {};
    return _parseAllowedTools(value);
}

// None means that no list applies: the key is absent, is "*", or has "*" among its entries. An
// empty list is a different result and is passed on as it is, so callers must keep the two apart.
std::optional<QStringList> _parseAgentTools(const Json &value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string() && fromStd(value.get<std::string>()) == u"*") return std::nullopt;
    const QStringList list = _parseAllowedTools(value);
    if (list.contains(QStringLiteral("*"))) return std::nullopt;
    return list;
}

// Fractions are cut off: 3.7 gives 3, while 0.5 becomes 0 and so gives none. A number written as
// quoted text is not accepted.
std::optional<qint64> _parsePositiveInt(const Json &value) {
    if (value.is_number_integer()) {
        const qint64 n = value.get<qint64>();
        return n > 0 ? std::optional<qint64>(n) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Written as !(d > 0) rather than d <= 0 so that NaN, which fails every ordering
        // comparison, is refused as well.
        if (!(d > 0) || std::isinf(d)) return std::nullopt;
        const qint64 n = qint64(std::trunc(d));
        return n > 0 ? std::optional<qint64>(n) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<EffortValue> fmEffort(const Json &value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        // Integer text counts as a token count; parseEffortValue does not trim.
        const QString text = fromStd(value.get<std::string>());
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (ok) return EffortValue(EffortNumericValue{n});
    }
    return parseEffortValue(value);
}

// Strict and lenient by turns: an event whose value is no list, or a group that is no map, is
// skipped, but one malformed group makes fromJson throw and drops the hooks of the whole document.
// The groups are kept as raw JSON, since fromJson serves here purely as a check.
std::optional<Json> _parseHooks(const Json &value) {
    if (!value.is_object()) return std::nullopt;
    try {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!it.value().is_array()) continue;
            Json groups = Json::array();
            for (const Json &item : it.value()) {
                if (!item.is_object()) continue;
                (void)HookMatcherGroup::fromJson(item);  // throws on a malformed group
                groups.push_back(item);
            }
            // Events left without a group are omitted, so a map in which nothing usable remains
            // gives none instead of an empty object.
            if (!groups.empty()) out[it.key()] = groups;
        }
        if (out.empty()) return std::nullopt;
        return out;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The document's own name wins over the default. A blank name, or one that is not text, counts as
// missing.
QString fmRequireName(const Json &map, const std::optional<QString> &defaultName, const char *message) {
    if (auto name = _optStr(fmGet(map, "name"))) return *name;
    if (defaultName && !defaultName->isEmpty()) return *defaultName;
    throw FrontmatterFormatError(QString::fromUtf8(message));
}

// ---- Paths ----------------------------------------------------------------------------------

QStringList _expandBraces(const QString &pattern) {
    static const EcmaRegex braces(QStringLiteral("^([^{]*)\\{([^}]+)\\}(.*)$"), EcmaRegexFlags{false, false, true});
    const auto m = braces.match(pattern);
    if (!m.hasMatch()) return {pattern};
    QStringList out;
    for (const QString &alternative : m.captured(2).split(u','))
        out << _expandBraces(m.captured(1) + alternative.trimmed() + m.captured(3));
    return out;
}

}  // namespace

// For "---\nname: a\n---\nHi" the closing marker is found at 11, the YAML is the 7 characters from
// 4, and the body starts at 16 with "Hi". Without frontmatter, the whole text with its line ends
// normalized is the body.
std::pair<QString, Json> splitFrontmatter(const QString &input) {
    QString text = input;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.startsWith(QStringLiteral("---\n"))) return {text, Json::object()};
    const qsizetype close = text.indexOf(QStringLiteral("\n---"), 4);
    if (close < 0) return {text, Json::object()};
    const QString yaml = text.mid(4, close - 4);
    qsizetype bodyStart = close + 4;
    // Drops just the line end of the closing marker; blank lines after it stay in the body.
    if (bodyStart < text.size() && text.at(bodyStart) == u'\n') ++bodyStart;
    const QString body = text.mid(bodyStart);
    if (yaml.isEmpty()) return {body, Json::object()};
    return {body, parseYaml(yaml)};
}

Json parseYaml(const QString &text) {
    try {
        // A mapping over the node budget gives an empty map at once. No exception is raised for
        // it, so the repair below is not tried.
        return fmLoadMapping(text.toStdString()).value_or(Json::object());
    } catch (const YAML::ParserException &) {
    }
    // The second attempt works on repaired text and is reached only after a parse error, since the
    // repair can change the meaning of well-formed YAML: a flow list such as [a, b] would become
    // text.
    try {
        return fmLoadMapping(quoteProblematicValues(text).toStdString()).value_or(Json::object());
    } catch (const YAML::ParserException &) {
        return Json::object();
    }
}

// Works line by line on unindented "key: value" lines, so nested entries are left alone.
// "description: Use when: asked" becomes "description: "Use when: asked"", which parses as one
// text.
QString quoteProblematicValues(const QString &text) {
    static const EcmaRegex keyLine(QStringLiteral("^([a-zA-Z_-]+):\\s+(.+)$"));
    static const EcmaRegex special(QStringLiteral("[{}\\[\\]*&#!|>%@`]|: "));
    QStringList lines = text.split(u'\n');
    for (QString &line : lines) {
        const auto m = keyLine.match(line);
        if (!m.hasMatch()) continue;
        const QString key = m.captured(1);
        const QString value = m.captured(2);
        const bool doubleQuoted = value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"');
        const bool singleQuoted = value.size() >= 2 && value.startsWith(u'\'') && value.endsWith(u'\'');
        // Values already in quotes are skipped, as a second pair would make the quotes part of the
        // text.
        if (doubleQuoted || singleQuoted || !special.match(value).hasMatch()) continue;
        QString escaped = value;
        // Backslashes go first; otherwise the ones added in front of quotes would be doubled as
        // well.
        escaped.replace(u'\\', QStringLiteral("\\\\"));
        escaped.replace(u'"', QStringLiteral("\\\""));
        line = key + QStringLiteral(": \"") + escaped + u'"';
    }
    return lines.join(u'\n');
}

bool parseBooleanFrontmatter(const Json &value) {
    if (value.is_boolean()) return value.get<bool>();
    return value.is_string() && value.get<std::string>() == "true";
}

// Letter case and outer blanks do not matter, so " PowerShell " is accepted. Unknown names give
// none, just like an absent key.
std::optional<FrontmatterShell> parseShellFrontmatter(const Json &value) {
    if (value.is_null()) return std::nullopt;
    const QString text = fmTextForm(value).trimmed().toLower();
    if (text == u"bash") return FrontmatterShell::bash;
    if (text == u"powershell") return FrontmatterShell::powershell;
    return std::nullopt;
}

// Numbers and booleans are accepted as text, so "description: 42" gives "42". Lists, maps and
// blank text give none, which lets parseSkillFile fall back to the body.
std::optional<QString> coerceDescriptionToString(const Json &value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        const QString text = fromStd(value.get<std::string>()).trimmed();
        if (text.isEmpty()) return std::nullopt;
        return text;
    }
    if (value.is_number() || value.is_boolean()) return fmTextForm(value);
    return std::nullopt;
}

QString extractDescriptionFromMarkdown(const QString &body, const QString &fallbackLabel) {
    static const EcmaRegex heading(QStringLiteral("^#+\\s+(.+)$"));
    for (const QString &line : body.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty()) continue;
        const auto m = heading.match(trimmed);
        QString result = m.hasMatch() ? m.captured(1) : trimmed;
        // 97 characters plus the three dots make exactly 100; a line of 100 characters is left
        // whole.
        if (result.size() > 100) result = result.left(97) + QStringLiteral("...");
        return result;
    }
    return fallbackLabel;
}

// Text is split at blanks, while list items are kept whole. Names made up of digits are dropped:
// "file 1 mode" gives "file" and "mode".
QStringList parseArgumentNames(const Json &value) {
    static const EcmaRegex digitsOnly(QStringLiteral("^[0-9]+$"));
    static const EcmaRegex blanks(QStringLiteral("\\s+"));
    if (value.is_null()) return {};
    QStringList raw;
    if (value.is_array()) {
        for (const Json &item : value) raw << fmTextForm(item);
    } else {
        raw = fmTextForm(value).split(blanks.qt());
    }
    QStringList out;
    for (const QString &name : raw)
        if (!name.isEmpty() && !digitsOnly.match(name).hasMatch()) out << name;
    return out;
}

// Nested lists are flattened by recursion. In text, a comma separates patterns only outside
// braces: "a/{b,c},d" splits into "a/{b,c}" and "d", which expand to "a/b", "a/c" and "d".
QStringList splitPathInFrontmatter(const Json &value) {
    QStringList out;
    if (value.is_array()) {
        for (const Json &item : value) out << splitPathInFrontmatter(item);
        return out;
    }
    if (!value.is_string()) return out;
    const QString text = fromStd(value.get<std::string>());
    QStringList pieces;
    QString current;
    int depth = 0;
    for (const QChar c : text) {
        if (c == u'{') ++depth;
        else if (c == u'}') --depth;
        if (c == u',' && depth == 0) {
            pieces << current;
            current.clear();
            continue;
        }
        current += c;
    }
    // The last pattern has no comma after it and is added here.
    pieces << current;
    for (const QString &piece : pieces) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) out << _expandBraces(trimmed);
    }
    return out;
}

std::optional<QStringList> parseGlobPaths(const Json &value) {
    if (value.is_null()) return std::nullopt;
    QStringList patterns;
    for (QString pattern : splitPathInFrontmatter(value)) {
        if (pattern.endsWith(QStringLiteral("/**"))) pattern.chop(3);
        if (!pattern.isEmpty()) patterns << pattern;
    }
    if (patterns.isEmpty()) return std::nullopt;
    // A list made up of "**" alone restricts nothing and gives none. Beside another pattern, "**"
    // is kept in the list.
    bool allEverything = true;
    for (const QString &p : patterns) allEverything = allEverything && p == u"**";
    if (allEverything) return std::nullopt;
    return patterns;
}

ParsedSkillFile parseSkillFile(const QString &text, const std::optional<QString> &defaultName,
                               const QString &descriptionFallbackLabel) {
    // fm has to stay alive through the whole function, because fmGet hands out references into it.
    const auto [body, fm] = splitFrontmatter(text);
    ParsedSkillFile parsed;
    parsed.body = body;
    SkillFrontmatter &f = parsed.frontmatter;
    f.name = fmRequireName(fm, defaultName, "SKILL.md must declare a \"name\" (or a default name)");
    // The flag records whether the description came from the frontmatter or was derived from the
    // body.
    if (auto description = coerceDescriptionToString(fmGet(fm, "description"))) {
        f.description = *description;
        f.hasUserSpecifiedDescription = true;
    } else {
        f.description = extractDescriptionFromMarkdown(body, descriptionFallbackLabel);
    }
    f.whenToUse = _optStr(fmGet(fm, "when_to_use"));
    f.allowedTools = _parseAllowedTools(fmGet(fm, "allowed-tools"));
    f.context = _optStr(fmGet(fm, "context")).value_or(QStringLiteral("inline"));
    f.argumentHint = _optStr(fmGet(fm, "argument-hint"));
    f.argumentNames = parseArgumentNames(fmGet(fm, "arguments"));
    f.activationConditions = _strList(fmGet(fm, "activation-conditions"));
    // Guarded because the record's default is true: without the test, an absent key would read as
    // false. The flags read without a guard default to false.
    if (fmHas(fm, "user-invocable")) f.userInvocable = parseBooleanFrontmatter(fmGet(fm, "user-invocable"));
    f.disableModelInvocation = parseBooleanFrontmatter(fmGet(fm, "disable-model-invocation"));
    const Json &model = fmGet(fm, "model");
    // "inherit" is stored as no model at all. The comparison is exact, so other spellings are kept
    // as a model name.
    if (!(model.is_string() && model.get<std::string>() == "inherit")) f.model = _optStr(model);
    if (fmHas(fm, "platforms")) f.platforms = _strList(fmGet(fm, "platforms"));
    f.domains = _strList(fmGet(fm, "domains"));
    f.version = _optStr(fmGet(fm, "version"));
    f.hooks = _parseHooks(fmGet(fm, "hooks"));
    f.paths = parseGlobPaths(fmGet(fm, "paths"));
    f.effort = fmEffort(fmGet(fm, "effort"));
    f.agent = _optStr(fmGet(fm, "agent"));
    f.shell = parseShellFrontmatter(fmGet(fm, "shell"));
    f.disableNonInteractive = parseBooleanFrontmatter(fmGet(fm, "disable-non-interactive"));
    return parsed;
}

ParsedAgentFile parseAgentFile(const QString &text, const std::optional<QString> &defaultName) {
    const auto [body, fm] = splitFrontmatter(text);
    ParsedAgentFile parsed;
    parsed.body = body;
    AgentFrontmatter &f = parsed.frontmatter;
    f.name = fmRequireName(fm, defaultName, "Agent file must declare a \"name\" (or a default name)");
    // Unlike a skill, an agent gets no description derived from its body.
    f.description = _optStr(fmGet(fm, "description"));
    f.whenToUse = _optStr(fmGet(fm, "when-to-use"));
    f.tools = _parseAgentTools(fmGet(fm, "tools"));
    f.skills = _parseSlashTools(fmGet(fm, "skills"));
    if (fmHas(fm, "disallowedTools")) f.disallowedTools = _parseAgentTools(fmGet(fm, "disallowedTools"));
    f.model = _optStr(fmGet(fm, "model"));
    // An agent keeps "inherit" as a value, brought to lower case so that later comparisons need a
    // single spelling.
    if (f.model && f.model->compare(QStringLiteral("inherit"), Qt::CaseInsensitive) == 0) f.model = QStringLiteral("inherit");
    // False and absent both leave the field at none.
    if (parseBooleanFrontmatter(fmGet(fm, "background"))) f.background = true;
    f.maxTurns = _parsePositiveInt(fmGet(fm, "maxTurns"));
    f.effort = fmEffort(fmGet(fm, "effort"));
    f.memory = _optStr(fmGet(fm, "memory"));
    const Json &servers = fmGet(fm, "mcpServers");
    // A list in which no item qualifies still sets the field, to an empty list; a value that is no
    // list leaves it at none.
    if (servers.is_array()) {
        Json kept = Json::array();
        for (const Json &item : servers)
            if (item.is_string() || item.is_object()) kept.push_back(item);
        f.mcpServers = kept;
    }
    f.hooks = _parseHooks(fmGet(fm, "hooks"));
    return parsed;
}

}  // namespace tl
