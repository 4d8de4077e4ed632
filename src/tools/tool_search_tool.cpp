/*
 * Turns a query into the names of deferred tools and reports them as found. Each call gathers the
 * registry's deferred tools afresh, passes them to the static search, hands the resulting names to
 * the discovered callback and returns them as JSON, which formatToolResult turns into a sentence.
 * The search tries three readings in turn: a whole tool name, a "select:" list, then keywords
 * ranked by score. Both callbacks may be empty: without a registry nothing is found, and without a
 * sink the names are only returned.
 */
#include "tools/tool_search_tool.h"

#include "tool_registry.h"

#include <QRegularExpression>

#include <algorithm>

namespace tl {

ToolSearchTool::ToolSearchTool(RegistryProvider registry, DiscoveredSink discovered)
    : _registry(std::move(registry)), _discovered(std::move(discovered)) {}

QString ToolSearchTool::description() const {
    return QStringLiteral(
        "Fetches the full definition of a deferred (lazily-loaded) tool so it can be called.\n\n"
        "A small number of tools are deferred: they appear by name only, with no parameter schema, and cannot be "
        "invoked until their full definition is fetched. Call this tool to fetch them.\n\n"
        "Query forms:\n"
        "- \"select:ToolName\" — fetch one or more tools by exact name (comma-separated)\n"
        "- \"keyword\" — keyword search over deferred tool names and descriptions, up to max_results best matches\n\n"
        "Once a tool is fetched, its full definition becomes available and it can be called like any other tool.");
}

Json ToolSearchTool::parametersSchema() const {
    Json props = Json::object();
    props["query"] = Json{{"type", "string"},
                          {"description", "Query to find deferred tools. Use \"select:<tool_name>\" for direct selection, "
                                          "or keywords to search."}};
    // The default named in this text has to agree with the starting value of max in executeData.
    props["max_results"] = Json{{"type", "integer"}, {"description", "Maximum number of results to return (default: 5)"}};
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"query"})}, {"additionalProperties", false}};
}

namespace {

// Splits at underscores and where a lower-case ASCII letter meets an upper-case one, then
// lower-cases: "WebFetch" gives "web" and "fetch", "update_user_settings" gives three words. A run
// of capitals stays whole, so "HTTPServer" is the single word "httpserver".
QStringList nameWords(const QString &name) {
    QString spaced;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        spaced += c == u'_' ? QChar(u' ') : c;
        if (c >= u'a' && c <= u'z' && i + 1 < name.size() && name.at(i + 1) >= u'A' && name.at(i + 1) <= u'Z') spaced += u' ';
    }
    return spaced.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// The match is case-sensitive, so both arguments must already be lower-cased. Escaping keeps the
// term literal: "a.b" does not match "axb".
bool containsWord(const QString &text, const QString &term) {
    // Without the Unicode-properties option "\\b" knows only ASCII letters, digits and "_".
    const QRegularExpression re(QStringLiteral("\\b") + QRegularExpression::escape(term) + QStringLiteral("\\b"));
    return re.match(text).hasMatch();
}

}  // namespace

// Points add up over all terms, so a tool that matches more of them ranks higher. For "WebFetch"
// the terms "web" and "fet" earn 10 for the whole word and 5 for the part of one; if the
// description also has the word "web", 2 more make 17.
int ToolSearchTool::score(const AiTool &tool, const QStringList &terms) {
    const QStringList words = nameWords(tool.name());
    const std::optional<QString> hint = tool.searchHint();
    const QString hintText = hint ? hint->toLower() : QString();
    const QString description = tool.description().toLower();
    int total = 0;
    for (const QString &term : terms) {
        if (words.contains(term))
            total += 10;
        else if (std::any_of(words.begin(), words.end(), [&](const QString &w) { return w.contains(term); }))
            total += 5;
        if (hint && containsWord(hintText, term)) total += 4;
        if (containsWord(description, term)) total += 2;
    }
    return total;
}

QStringList ToolSearchTool::search(const QString &query, const std::vector<AiToolPtr> &deferred, qint64 maxResults) {
    const QString lower = query.toLower();
    // A query that is just a tool's name, in whatever case, wins outright, before its words could
    // match other tools too. Neither this nor the "select:" form looks at maxResults.
    for (const AiToolPtr &tool : deferred)
        if (tool->name().toLower() == lower) return {tool->name()};

    static const QRegularExpression select(QStringLiteral("^select:(.+)$"),
                                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    if (const auto m = select.match(query); m.hasMatch()) {
        QStringList out;
        for (const QString &raw : m.captured(1).split(u',')) {
            const QString piece = raw.trimmed().toLower();
            if (piece.isEmpty()) continue;
            // Names come out in the order the query lists them, and a repeated one is kept once:
            // "select:B, a, b" over tools A and B gives B, A.
            for (const AiToolPtr &tool : deferred) {
                if (tool->name().toLower() != piece) continue;
                if (!out.contains(tool->name())) out << tool->name();
                break;
            }
        }
        return out;
    }

    const QStringList terms = lower.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (terms.isEmpty()) return {};
    std::vector<std::pair<int, QString>> scored;
    // A tool that matches no term scores 0 and is left out rather than ranked last.
    for (const AiToolPtr &tool : deferred)
        if (const int s = score(*tool, terms); s > 0) scored.emplace_back(s, tool->name());
    // The sort must be stable: tools with equal scores keep their order in the registry, so the
    // cut at maxResults is predictable.
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList out;
    // A negative maximum finds nothing, like zero.
    for (const auto &[s, name] : scored) {
        if (out.size() >= maxResults) break;
        out << name;
    }
    return out;
}

QCoro::Task<Json> ToolSearchTool::executeData(Json input) {
    const QString query = jsonString(input, "query").trimmed();
    qint64 max = 5;
    // A maximum that is absent or not a number leaves the default in place; a fractional one is
    // cut towards zero, so 2.9 becomes 2.
    if (input.is_object() && input.contains("max_results") && input["max_results"].is_number())
        max = input["max_results"].is_number_float() ? qint64(input["max_results"].get<double>()) : input["max_results"].get<qint64>();
    std::vector<AiToolPtr> deferred;
    if (const ToolRegistry *registry = _registry ? _registry() : nullptr)
        for (const AiToolPtr &tool : registry->tools())
            if (tool->isDeferred()) deferred.push_back(tool);
    const QStringList matches = search(query, deferred, max);
    // The sink is also called when nothing matched, then with an empty set.
    if (_discovered) _discovered(QSet<QString>(matches.begin(), matches.end()));
    Json data = Json::object();
    data["matches"] = matches;
    data["query"] = query;
    // Counts the deferred tools that were searched, not the matches.
    data["total_deferred_tools"] = qint64(deferred.size());
    co_return data;
}

QString ToolSearchTool::formatToolResult(const Json &data) const {
    QStringList names;
    if (data.is_object() && data.contains("matches") && data["matches"].is_array())
        for (const Json &m : data["matches"])
            if (m.is_string()) names << QString::fromStdString(m.get<std::string>());
    if (names.isEmpty()) return QStringLiteral("No matching deferred tools found");
    return QStringLiteral("Fetched: ") + names.join(QStringLiteral(", ")) + QStringLiteral(" — you can now call ") +
           (names.size() == 1 ? QStringLiteral("this tool") : QStringLiteral("these tools")) + u'.';
}

}  // namespace tl
