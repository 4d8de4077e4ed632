// The second half of the insights report: one text of usage data, seven narrative sections
// asked of the model at once, the "At a Glance" summary asked after them, and the page.
#include "services/insights/insights_service.h"

#include <algorithm>

#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

// Fixed notation with one digit after the point: 7 becomes "7.0", and large values get no
// exponent.
QString narrativeOneDecimal(double v) { return QString::number(v, 'f', 1); }

/// A field of a model object as page or prompt text: texts as they are, numbers and flags in
/// JSON form, missing or null as nothing.
QString narrativeField(const Json &obj, const char *key) {
    // Tested before the access below, because reading an absent key of a const JSON object is not
    // allowed. The number 3 gives "3", true gives "true", and a nested list gives its JSON text.
    if (!obj.is_object() || !obj.contains(key)) return QString();
    const Json &v = obj[key];
    if (v.is_null()) return QString();
    if (v.is_string()) return fromStd(v.get<std::string>());
    return fromStd(v.dump());
}

// Markup characters in a model answer or a date show up as text on the page instead of being read
// as HTML. New report fields that hold text should go through here or narrativeHtmlField.
QString narrativeHtml(const QString &text) { return text.toHtmlEscaped(); }

QString narrativeHtmlField(const Json &obj, const char *key) { return narrativeHtml(narrativeField(obj, key)); }

/// The elements of a section's list; a missing section or list gives none, an element that is
/// not an object fails the run.
std::vector<Json> narrativeObjects(const std::optional<Json> &section, const char *key) {
    // The elements are copied out because the section passed in may be a temporary that is gone
    // before the caller loops over the result.
    std::vector<Json> out;
    if (!section || !section->is_object() || !section->contains(key)) return out;
    const Json &list = (*section)[key];
    if (!list.is_array()) return out;
    for (const Json &e : list) {
        if (!e.is_object()) throw ArgumentError(QStringLiteral("insights: an element of \"%1\" is not an object").arg(QLatin1String(key)));
        out.push_back(e);
    }
    return out;
}

// Joins opening, JSON template and optional closing with blank lines; with a null closing the
// prompt ends at the template. The usage data is not part of it: _generateParallelInsights appends
// that.
QString narrativePrompt(const char *opening, const char *tmpl, const char *closing) {
    QString p = QString::fromUtf8(opening) + QStringLiteral("\n\nRESPOND WITH ONLY A VALID JSON OBJECT:\n") + QString::fromUtf8(tmpl);
    if (closing) p += QStringLiteral("\n\n") + QString::fromUtf8(closing);
    return p;
}

}  // namespace

// The ids and the JSON keys in the templates are a contract with _atAGlancePrompt and
// generateHtmlReport, which look sections and fields up by the same strings. A name changed only
// here raises no error: the lookup finds nothing and that part stays empty. The order of this list
// is also the order of the sections in the results.
std::vector<std::pair<QString, QString>> InsightsService::sectionPrompts() {
    return {
        {QStringLiteral("project_areas"),
         narrativePrompt("Analyze the app usage data and identify project areas.",
                         "{\n  \"areas\": [\n    {\"name\": \"Area name\", \"session_count\": N, \"description\": \"2-3 sentences about what "
                         "was worked on and how the app was used.\"}\n  ]\n}",
                         "Include 4-5 areas. Skip internal operations.")},
        {QStringLiteral("interaction_style"),
         narrativePrompt("Analyze the app usage data and describe the user's interaction style.",
                         "{\n  \"narrative\": \"2-3 paragraphs analyzing HOW the user interacts with the app. Use second person "
                         "'you'. Describe patterns: iterate quickly vs detailed upfront specs? Interrupt often or let the "
                         "assistant run? Include specific examples. Use **bold** for key insights.\",\n  \"key_pattern\": \"One "
                         "sentence summary of most distinctive interaction style\"\n}",
                         nullptr)},
        {QStringLiteral("what_works"),
         narrativePrompt("Analyze the app usage data and identify what's working well for this user. Use second person (\"you\").",
                         "{\n  \"intro\": \"1 sentence of context\",\n  \"impressive_workflows\": [\n    {\"title\": \"Short title "
                         "(3-6 words)\", \"description\": \"2-3 sentences describing the impressive workflow or approach. Use "
                         "'you' not 'the user'.\"}\n  ]\n}",
                         "Include 3 impressive workflows.")},
        {QStringLiteral("friction_analysis"),
         narrativePrompt("Analyze the app usage data and identify friction points for this user. Use second person (\"you\").",
                         "{\n  \"intro\": \"1 sentence summarizing friction patterns\",\n  \"categories\": [\n    {\"category\": "
                         "\"Concrete category name\", \"description\": \"1-2 sentences explaining this category and what could be "
                         "done differently. Use 'you' not 'the user'.\", \"examples\": [\"Specific example with consequence\", "
                         "\"Another example\"]}\n  ]\n}",
                         "Include 3 friction categories with 2 examples each.")},
        {QStringLiteral("suggestions"),
         narrativePrompt("Analyze the app usage data and suggest improvements.",
                         "{\n  \"instructions_additions\": [\n    {\"addition\": \"A specific line or block to add to INSTRUCTIONS.md "
                         "based on workflow patterns.\", \"why\": \"1 sentence explaining why this would help based on actual "
                         "sessions\", \"prompt_scaffold\": \"Instructions for where to add this in INSTRUCTIONS.md.\"}\n  ],\n  "
                         "\"features_to_try\": [\n    {\"feature\": \"Feature name\", \"one_liner\": \"What it does\", "
                         "\"why_for_you\": \"Why this would help YOU based on your sessions\", \"example_code\": \"Actual command or "
                         "config to copy\"}\n  ],\n  \"usage_patterns\": [\n    {\"title\": \"Short title\", \"suggestion\": \"1-2 "
                         "sentence summary\", \"detail\": \"3-4 sentences explaining how this applies to YOUR work\", "
                         "\"copyable_prompt\": \"A specific prompt to copy and try\"}\n  ]\n}",
                         "IMPORTANT for instructions_additions: PRIORITIZE instructions that appear MULTIPLE TIMES in the user data.")},
        {QStringLiteral("on_the_horizon"),
         narrativePrompt("Analyze the app usage data and identify future opportunities.",
                         "{\n  \"intro\": \"1 sentence about evolving AI-assisted development\",\n  \"opportunities\": [\n    "
                         "{\"title\": \"Short title (4-8 words)\", \"whats_possible\": \"2-3 ambitious sentences about autonomous "
                         "workflows\", \"how_to_try\": \"1-2 sentences mentioning relevant tooling\", \"copyable_prompt\": "
                         "\"Detailed prompt to try\"}\n  ]\n}",
                         "Include 3 opportunities. Think BIG - autonomous workflows, parallel agents, iterating against tests.")},
        {QStringLiteral("fun_ending"),
         narrativePrompt("Analyze the app usage data and find a memorable moment.",
                         "{\n  \"headline\": \"A memorable QUALITATIVE moment from the transcripts - not a statistic. Something "
                         "human, funny, or surprising.\",\n  \"detail\": \"Brief context about when/where this happened\"\n}",
                         "Find something genuinely interesting or amusing from the session summaries.")},
    };
}

// Sorts by count, largest first, and keeps at most ten. The stable sort leaves ties in the order
// of entries(): a=2, b=5, c=2 becomes "b=5, a=2, c=2". No counts give an empty text.
QString InsightsService::_topN(const InsightCounts &counts) {
    std::vector<std::pair<QString, qint64>> sorted = counts.entries();
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    QStringList parts;
    for (size_t i = 0; i < sorted.size() && i < 10; ++i) parts << sorted[i].first + u'=' + QString::number(sorted[i].second);
    return parts.join(QStringLiteral(", "));
}

// Unlike _topN this keeps the order of entries() and has no limit, so a=2, b=5, c=2 stays as it
// is.
QString InsightsService::_mapStr(const InsightCounts &counts) {
    QStringList parts;
    for (const auto &[k, v] : counts.entries()) parts << k + u'=' + QString::number(v);
    return parts.join(QStringLiteral(", "));
}

// A value that is not a list, or an empty list, gives an empty text, whereas an element that is
// not an object throws. Callers thus tolerate a section the model left out but not one with
// malformed entries.
QString InsightsService::_list(const Json &list, const std::function<QString(const Json &)> &format) {
    if (!list.is_array() || list.empty()) return QString();
    QStringList lines;
    for (const Json &e : list) {
        if (!e.is_object()) throw ArgumentError(QStringLiteral("insights: a list element is not an object"));
        lines << QStringLiteral("- ") + format(e);
    }
    return lines.join(u'\n');
}

// Builds the plain text that both the section prompts and the summary prompt quote, so all of them
// argue from the same figures. The two text parameters arrive already formatted as lines.
QString InsightsService::dataContext(const AggregatedData &d, const QString &summaries, const QString &frictionDetails) {
    QString t;
    t += QStringLiteral("Total sessions: ") + QString::number(d.totalSessions);
    t += QStringLiteral("\nDate range: ") + d.firstDate + QStringLiteral(" to ") + d.lastDate;
    t += QStringLiteral("\nTotal messages: ") + QString::number(d.totalMessages);
    t += QStringLiteral("\nTotal duration (hours): ") + narrativeOneDecimal(d.durationHours);
    t += QStringLiteral("\nGit commits: ") + QString::number(d.gitCommits) + QStringLiteral(", Git pushes: ") + QString::number(d.gitPushes);
    // Tools and languages are cut to the ten most frequent, while the count maps further down are
    // written in full.
    t += QStringLiteral("\nTop tools: ") + _topN(d.toolCounts);
    t += QStringLiteral("\nTop languages: ") + _topN(d.languages);
    t += QStringLiteral("\nOutcomes: ") + _mapStr(d.outcomes);
    t += QStringLiteral("\nSession types: ") + _mapStr(d.sessionTypes);
    t += QStringLiteral("\nFriction: ") + _mapStr(d.friction);
    // The total comes first, then its breakdown: 4 errors of two kinds read "Tool errors: 4
    // timeout=3, other=1".
    t += QStringLiteral("\nTool errors: ") + QString::number(d.toolErrors) + u' ' + _mapStr(d.toolErrorCategories);
    t += QStringLiteral("\nInterruptions: ") + QString::number(d.interruptions);
    t += QStringLiteral("\nAvg response time (s): ") + narrativeOneDecimal(d.avgResponseTime);
    t += QStringLiteral("\nDays active: ") + QString::number(d.daysActive) + QStringLiteral(", Messages/day: ") +
         narrativeOneDecimal(d.messagesPerDay);
    t += QStringLiteral("\nSessions using agent: ") + QString::number(d.sessionsUsingAgent) + QStringLiteral(", MCP: ") +
         QString::number(d.sessionsUsingMcp) + QStringLiteral(", Web: ") + QString::number(d.sessionsUsingWeb);
    t += QStringLiteral("\nLines added/removed: +") + QString::number(d.linesAdded) + QStringLiteral(" -") +
         QString::number(d.linesRemoved) + QStringLiteral(", files: ") + QString::number(d.files);
    // The headings are written even when a text is empty, so the layout of the data does not
    // depend on its content.
    t += QStringLiteral("\n\nSession summaries:\n") + summaries + QStringLiteral("\n\nFriction details:\n") + frictionDetails + u'\n';
    return t;
}

// Turns a failure into "no section": an exception derived from std::exception is logged and gives
// nullopt, so one failed call does not stop the others. The prompt is taken by value because the
// coroutine may still be suspended after the caller's string is gone.
QCoro::Task<std::optional<Json>> InsightsService::_generateSectionInsight(QString prompt) {
    try {
        InsightsCall call;
        call.userPrompt = std::move(prompt);
        call.retries = 1;
        call.maxTokens = 8192;
        auto completing = _completion(std::move(call));
        Json answer = co_await std::move(completing);
        // An answer that is valid JSON but not an object, such as a list, falls through to nullopt
        // without a log line.
        if (answer.is_object()) co_return answer;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[insights] a section failed: ") + QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

// Condenses the section answers into short lists and places them after the instructions and the
// usage data. A section that failed leaves its heading with nothing below it. The interaction
// style and the fun ending are not passed on.
QString InsightsService::_atAGlancePrompt(const InsightResults &results, const QString &dataText) {
    // Makes a formatter for two fields: name "Parser" and description "Rewrote it" give "Parser:
    // Rewrote it", to which _list adds the dash. The key pointers are captured by value because
    // the formatter outlives this call, and the string literals they point to last for the whole
    // program.
    auto pair = [](const char *a, const char *b) {
        return [a, b](const Json &e) { return narrativeField(e, a) + QStringLiteral(": ") + narrativeField(e, b); };
    };
    // Returns a copy, since the section it reads from is a local. A missing section or key becomes
    // an empty list, which _list turns into an empty text.
    auto listOf = [&results](const char *section, const char *key) -> Json {
        const std::optional<Json> s = results.section(QString::fromLatin1(section));
        if (!s || !s->is_object() || !s->contains(key)) return Json::array();
        return (*s)[key];
    };
    const QString areas = _list(listOf("project_areas", "areas"), pair("name", "description"));
    const QString wins = _list(listOf("what_works", "impressive_workflows"), pair("title", "description"));
    const QString friction = _list(listOf("friction_analysis", "categories"), pair("category", "description"));
    // One section feeds two lists: the features and the usage patterns both come from
    // "suggestions", under different keys.
    const QString features = _list(listOf("suggestions", "features_to_try"), pair("feature", "one_liner"));
    const QString patterns = _list(listOf("suggestions", "usage_patterns"), pair("title", "suggestion"));
    const QString horizon = _list(listOf("on_the_horizon", "opportunities"), pair("title", "whats_possible"));

    // The four keys requested at the end of this text are the ones atAGlanceText reads, so they
    // have to change together. The instructions also point to "the examples below" and "the
    // appropriate section below", which makes them depend on the blocks appended after them.
    QString p = QStringLiteral(
        "You're writing an \"At a Glance\" summary for an app usage insights report. The goal is to help users understand "
        "their usage and improve how they can use the app better, especially as models improve.\n\n"
        "Use this 4-part structure:\n\n"
        "1. **What's working** - What is the user's unique style of interacting with the app and what are some impactful "
        "things they've done? You can include one or two details, but keep it high level since things might not be fresh in "
        "the user's memory. Don't be fluffy or overly complimentary. Also, don't focus on the tool calls they use.\n\n"
        "2. **What's hindering you** - Split into (a) the app's fault (misunderstandings, wrong approaches, bugs) and (b) "
        "user-side friction (not providing enough context, environment issues -- ideally more general than just one "
        "project). Be honest but constructive.\n\n"
        "3. **Quick wins to try** - Specific app features they could try from the examples below, or a workflow technique if "
        "you think it's really compelling. (Avoid stuff like \"Ask the app to confirm before taking actions\" or \"Type out "
        "more context up front\" which are less compelling.)\n\n"
        "4. **Ambitious workflows for better models** - As we move to much more capable models over the next 3-6 months, "
        "what should they prepare for? What workflows that seem impossible now will become possible? Draw from the "
        "appropriate section below.\n\n"
        "Keep each section to 2-3 not-too-long sentences. Don't overwhelm the user. Don't mention specific numerical stats or "
        "underlined_categories from the session data below. Use a coaching tone.\n\n"
        "RESPOND WITH ONLY A VALID JSON OBJECT:\n"
        "{\n"
        "  \"whats_working\": \"(refer to instructions above)\",\n"
        "  \"whats_hindering\": \"(refer to instructions above)\",\n"
        "  \"quick_wins\": \"(refer to instructions above)\",\n"
        "  \"ambitious_workflows\": \"(refer to instructions above)\"\n"
        "}\n\n");
    p += QStringLiteral("SESSION DATA:\n") + dataText;
    p += QStringLiteral("\n\n## Project Areas (what user works on)\n") + areas;
    p += QStringLiteral("\n\n## Big Wins (impressive accomplishments)\n") + wins;
    p += QStringLiteral("\n\n## Friction Categories (where things go wrong)\n") + friction;
    p += QStringLiteral("\n\n## Features to Try\n") + features;
    p += QStringLiteral("\n\n## Usage Patterns to Adopt\n") + patterns;
    // The fourth part of the instructions draws on this block, so its heading speaks of better
    // models as well.
    p += QStringLiteral("\n\n## On the Horizon (ambitious workflows for better models)\n") + horizon;
    return p;
}

QCoro::Task<std::optional<Json>> InsightsService::_generateAtAGlance(InsightResults results, QString dataText) {
    // The prompt is built before the guarded call begins. A malformed list element therefore
    // throws out of this coroutine and, through the await in _generateParallelInsights, ends the
    // run, while a failed model call only leaves the summary empty.
    auto run = _generateSectionInsight(_atAGlancePrompt(results, dataText));
    co_return co_await std::move(run);
}

// Works in three steps that depend on each other: build the data text, collect the sections, then
// ask for the summary that quotes them. The parameters are taken by value, so they stay alive in
// the coroutine frame across the awaits.
QCoro::Task<InsightResults> InsightsService::_generateParallelInsights(AggregatedData data, std::vector<SessionFacets> facets) {
    QStringList summaries;
    // Takes the first 50 sessions in the order given, which bounds the prompt size. A line reads
    // "- Fixed the build (done, high)", with the outcome and the helpfulness in brackets.
    for (size_t i = 0; i < facets.size() && i < 50; ++i)
        summaries << QStringLiteral("- ") + facets[i].briefSummary + QStringLiteral(" (") + facets[i].outcome +
                         QStringLiteral(", ") + facets[i].helpfulness + u')';
    QStringList details;
    for (const SessionFacets &f : facets) {
        // Counts collected lines, not sessions. Blank details are skipped without using up the
        // limit, and sessions beyond the first 50 can still contribute: with 60 sessions of which
        // only the last 5 have details, all 5 are listed.
        if (details.size() >= 20) break;
        if (!f.frictionDetail.trimmed().isEmpty()) details << QStringLiteral("- ") + f.frictionDetail;
    }
    const QString dataText = dataContext(data, summaries.join(u'\n'), details.join(u'\n'));

    // Every section call starts before the first is awaited: they run side by side.
    std::vector<std::pair<QString, QCoro::Task<std::optional<Json>>>> running;
    // A QCoro task starts running when it is created, so this loop sets all the calls going. Each
    // prompt is moved into its own coroutine, so the temporary list of prompts may go when the
    // loop ends.
    for (const auto &[id, prompt] : sectionPrompts())
        running.emplace_back(id, _generateSectionInsight(prompt + QStringLiteral("\n\nDATA:\n") + dataText));
    InsightResults results;
    for (auto &[id, task] : running) {
        // Awaited in the order they were started, so the results keep the order of
        // sectionPrompts() whichever call finishes first; an answer that came early waits in its
        // task. A failed section is stored too, with an empty value.
        std::optional<Json> answer = co_await std::move(task);
        results.sections.emplace_back(id, std::move(answer));
    }
    // Has to follow the loop: the summary prompt quotes the section answers, and started earlier
    // it would find empty lists.
    auto glance = _generateAtAGlance(results, dataText);
    results.atAGlance = co_await std::move(glance);
    co_return results;
}

// Gives an empty text when there is no summary object, which callers can take as "nothing to
// show". An object without any of the four parts still gives the heading alone.
QString InsightsService::atAGlanceText(const InsightResults &results) {
    if (!results.atAGlance || !results.atAGlance->is_object()) return QString();
    const Json &g = *results.atAGlance;
    // Stricter than narrativeField: a missing or null part counts as empty, but a number or a list
    // throws instead of being shown in JSON form.
    auto value = [&g](const char *key) -> QString {
        if (!g.contains(key) || g[key].is_null()) return QString();
        if (!g[key].is_string()) throw ArgumentError(QStringLiteral("insights: \"%1\" is not a text").arg(QLatin1String(key)));
        return fromStd(g[key].get<std::string>());
    };
    QString t = QStringLiteral("## At a Glance\n\n");
    // The order here is the order of the text, whatever order the model used for its keys.
    const std::pair<const char *, const char *> parts[] = {
        {"whats_working", "**What's working:** "},
        {"whats_hindering", "**What's hindering you:** "},
        {"quick_wins", "**Quick wins to try:** "},
        {"ambitious_workflows", "**Ambitious workflows:** "},
    };
    for (const auto &[key, label] : parts) {
        const QString v = value(key);
        // An empty part is dropped together with its label. Each part ends with a blank line and
        // the last one is trimmed below: with only "Try X" as a quick win, the text is the
        // heading, a blank line and "**Quick wins to try:** Try X".
        if (!v.isEmpty()) t += QString::fromUtf8(label) + v + QStringLiteral("\n\n");
    }
    while (!t.isEmpty() && t.back().isSpace()) t.chop(1);
    return t;
}

// Builds the whole page as one string with its style inline, so it needs no other file. Section
// headings are written even when the section is missing. A list element that is not an object
// throws, in which case no partial page is returned.
QString InsightsService::generateHtmlReport(const AggregatedData &data, const InsightResults &results) {
    QString h;
    h += QStringLiteral(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Insights</title>"
        "<style>body{font-family:\"Noto Sans CJK SC\",\"Noto Sans\",sans-serif;max-width:860px;margin:24px auto;padding:0 16px;"
        "line-height:1.5;color:#222}h2{border-bottom:1px solid #ddd;padding-bottom:4px}pre{background:#f5f5f5;padding:12px}"
        "</style></head><body>\n<h1>Insights</h1>\n");
    // The counts are numbers and go in directly; the dates are texts and are escaped like the
    // model's answers.
    h += QStringLiteral("<p>") + QString::number(data.totalSessions) + QStringLiteral(" sessions · ") + narrativeHtml(data.firstDate) +
         QStringLiteral(" to ") + narrativeHtml(data.lastDate) + QStringLiteral("</p>");
    h += QStringLiteral("<h2>Project Areas</h2>");
    // The session count comes from the model and may be a number or a text: 12 and "12" both show
    // as "(12 sessions)". A missing count leaves the place before the word empty.
    for (const Json &a : narrativeObjects(results.section(QStringLiteral("project_areas")), "areas"))
        h += QStringLiteral("<p><b>") + narrativeHtmlField(a, "name") + QStringLiteral("</b> (") + narrativeHtmlField(a, "session_count") +
             QStringLiteral(" sessions)<br>") + narrativeHtmlField(a, "description") + QStringLiteral("</p>");
    h += QStringLiteral("<h2>Interaction Style</h2><p>");
    // The paragraph is opened and closed outside this condition, so a missing section leaves it
    // empty and the page well formed. An answer without the field does the same.
    if (const auto style = results.section(QStringLiteral("interaction_style"))) h += narrativeHtmlField(*style, "narrative");
    h += QStringLiteral("</p>\n<h2>What's Working</h2>");
    for (const Json &w : narrativeObjects(results.section(QStringLiteral("what_works")), "impressive_workflows"))
        h += QStringLiteral("<p><b>") + narrativeHtmlField(w, "title") + QStringLiteral("</b><br>") + narrativeHtmlField(w, "description") +
             QStringLiteral("</p>");
    h += QStringLiteral("<h2>Friction</h2>");
    for (const Json &c : narrativeObjects(results.section(QStringLiteral("friction_analysis")), "categories"))
        h += QStringLiteral("<p><b>") + narrativeHtmlField(c, "category") + QStringLiteral("</b><br>") + narrativeHtmlField(c, "description") +
             QStringLiteral("</p>");
    h += QStringLiteral("<h2>Suggestions</h2>");
    // Only the features appear on the page from this section; the usage patterns go into the
    // summary prompt instead.
    for (const Json &f : narrativeObjects(results.section(QStringLiteral("suggestions")), "features_to_try"))
        h += QStringLiteral("<p><b>") + narrativeHtmlField(f, "feature") + QStringLiteral("</b> — ") + narrativeHtmlField(f, "one_liner") +
             QStringLiteral("<br>") + narrativeHtmlField(f, "why_for_you") + QStringLiteral("</p>");
    h += QStringLiteral("<h2>On the Horizon</h2>");
    for (const Json &o : narrativeObjects(results.section(QStringLiteral("on_the_horizon")), "opportunities"))
        h += QStringLiteral("<p><b>") + narrativeHtmlField(o, "title") + QStringLiteral("</b><br>") + narrativeHtmlField(o, "whats_possible") +
             QStringLiteral("</p>");
    // The figures below come from the aggregated data, not from the model, so this part is
    // complete even when every section failed. Inside the preformatted block plain line breaks are
    // kept, which is why the lines need no tags of their own.
    h += QStringLiteral("<h2>Stats</h2><pre>");
    h += QStringLiteral("Total messages: ") + QString::number(data.totalMessages) + u'\n';
    h += QStringLiteral("Duration: ") + narrativeOneDecimal(data.durationHours) + QStringLiteral("h\n");
    h += QStringLiteral("Git: ") + QString::number(data.gitCommits) + QStringLiteral(" commits, ") + QString::number(data.gitPushes) +
         QStringLiteral(" pushes\n");
    h += QStringLiteral("Tool errors: ") + QString::number(data.toolErrors) + u'\n';
    h += QStringLiteral("Lines: +") + QString::number(data.linesAdded) + QStringLiteral(" -") + QString::number(data.linesRemoved) + u'\n';
    // Closes the preformatted block together with the page, so further statistics belong above
    // this line.
    h += QStringLiteral("</pre></body></html>\n");
    return h;
}

}  // namespace tl
