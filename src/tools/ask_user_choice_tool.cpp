/*
 * Puts multiple-choice questions to the user and gives the answers back to the model, in two
 * passes. In the first, checkPermissions parses the questions and returns them as a
 * PermissionAskChoice for the host to show. In the second, executeData receives the input with
 * `answers` filled in and builds the result from it. A call with nothing to show is allowed
 * through, reaches executeData without answers and fails there with a message on the right form.
 * Parsing accepts several spellings of a key, while the output uses a single one.
 */
#include "tools/ask_user_choice_tool.h"

namespace tl {

namespace {

/// The first of `keys` whose value is a text; "" when none is.
QString choiceText(const Json &json, std::initializer_list<const char *> keys) {
    // A null is passed over, so {"label": null, "title": "A"} gives "A". An empty string counts as
    // found and ends the search with "".
    for (const char *key : keys) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (it->is_string()) return QString::fromStdString(it->get<std::string>());
        // A value of another type stops the search instead of trying the next key: {"label": 5,
        // "title": "A"} throws.
        throw ToolArgumentError(QStringLiteral("AskUserQuestion: \"%1\" must be a string").arg(QLatin1String(key)));
    }
    return QString();
}

/// A JSON value as the text an answer map carries: strings as they are, null as "".
QString choiceValueText(const Json &value) {
    if (value.is_null()) return QString();
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    // Numbers, booleans, lists and objects become their JSON text, so 3 gives "3" and a list of
    // two picks gives ["S","M"].
    return QString::fromStdString(value.dump());
}

// Thrown by executeData when the input has no answers, which is where calls that checkPermissions
// could not turn into a card end up.
const char *const kMalformedCall =
    "AskUserQuestion: malformed call. Each question requires `question` (string), `header` (short label), and "
    "`options` (array of {label, description}, 2-4 items). Do not use `choices` instead of `options` and do not "
    "include extra `id` or `prompt` fields.";

}  // namespace

Json ChoiceOption::toJson() const { return Json{{"label", toStd(label)}, {"description", toStd(description)}}; }

// Accepts key names beyond those in the schema, in this order of preference. A missing label or
// description gives "", and the caller drops an option without a label.
ChoiceOption ChoiceOption::fromJson(const Json &json) {
    return ChoiceOption{choiceText(json, {"label", "title", "name", "text"}), choiceText(json, {"description", "desc"})};
}

// Writes one fixed set of keys, so the host need not know which spelling the model used.
Json ChoiceQuestion::toJson() const {
    Json list = Json::array();
    for (const ChoiceOption &o : options) list.push_back(o.toJson());
    return Json{{"question", toStd(question)}, {"header", toStd(header)}, {"options", list}, {"multiSelect", multiSelect}};
}

// Reads one question leniently: missing texts stay empty and are judged by checkPermissions, but a
// value of the wrong type throws ToolArgumentError.
ChoiceQuestion ChoiceQuestion::fromJson(const Json &json) {
    ChoiceQuestion q;
    q.question = choiceText(json, {"question", "q", "prompt"});
    q.header = choiceText(json, {"header", "title", "label"});
    // The first of the two keys that is not null decides, even if its list is empty: with
    // "options": [] a filled "choices" is not looked at.
    for (const char *key : {"options", "choices"}) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_array()) throw ToolArgumentError(QStringLiteral("AskUserQuestion: options must be a list"));
        for (const Json &o : *it) {
            // Entries that are not objects, and options without a label, are dropped silently. Of
            // {"label": "A"}, "B" and {"label": ""} only A is left, which is too few for
            // checkPermissions to show.
            if (!o.is_object()) continue;
            ChoiceOption option = ChoiceOption::fromJson(o);
            if (!option.label.isEmpty()) q.options.push_back(std::move(option));
        }
        break;
    }
    // The same rule as for the options: the first key that is not null counts. If neither is
    // given, the field keeps its initial value.
    for (const char *key : {"multiSelect", "multi_select"}) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_boolean()) throw ToolArgumentError(QStringLiteral("AskUserQuestion: multiSelect must be a boolean"));
        q.multiSelect = it->get<bool>();
        break;
    }
    return q;
}

QString AskUserChoiceTool::description() const {
    return QStringLiteral(
        "Use this tool when you need to ask the user questions during execution. This allows you to:\n"
        "1. Gather user preferences or requirements\n"
        "2. Clarify ambiguous instructions\n"
        "3. Get decisions on implementation choices as you work\n"
        "4. Offer choices to the user about what direction to take.\n"
        "\n"
        "Usage notes:\n"
        "- Users will always be able to select \"Other\" to provide custom text input\n"
        "- Use multiSelect: true to allow multiple answers to be selected for a question\n"
        "- If you recommend a specific option, make that the first option in the list and add \"(Recommended)\" at "
        "the end of the label\n"
        "- The host renders the choices as an inline card — do NOT also list the options in text\n"
        "- Do NOT use this tool for destructive confirmations — those have their own host card\n"
        "- If the user dismisses the card without answering, do NOT immediately re-issue the same question — "
        "briefly acknowledge and continue; ask once more in plain text only if the answer is load-bearing\n"
        "- Schema: every question must use the keys `question` (string), `header` (short label) and `options` "
        "(array). Do not use `choices` instead of `options`, do not add an `id` field and do not nest a `prompt` "
        "field — those will be rejected.");
}

// Built from the inside out: an option goes into a question, and the question into the list. The
// minimum of two options is tested again in checkPermissions, after unusable options are gone.
Json AskUserChoiceTool::parametersSchema() const {
    const Json option{{"type", "object"},
                      {"properties",
                       {{"label",
                         {{"type", "string"},
                          {"description",
                           "Short display text (1-5 words). Add the suffix \" (Recommended)\" to the recommended option."}}},
                        {"description",
                         {{"type", "string"},
                          {"description", "Explanation of what choosing this option means, including trade-offs."}}}}},
                      {"required", Json::array({"label", "description"})}};
    const Json question{
        {"type", "object"},
        {"properties",
         {{"question",
           {{"type", "string"},
            {"description",
             "The complete question to ask the user, ending with \"?\". Example: \"Which library should we use for "
             "date formatting?\""}}},
          {"header",
           {{"type", "string"},
            {"description", "Very short chip label shown above the card (<=12 chars). Examples: \"Auth method\", \"Library\"."}}},
          {"options",
           {{"type", "array"},
            {"minItems", 2},
            {"maxItems", 4},
            {"items", option},
            {"description",
             "2-4 mutually-exclusive options (unless multiSelect is true). Do not add an \"Other\" option: the card "
             "adds one. Put a recommended option first with the label suffix \" (Recommended)\"."}}},
          {"multiSelect",
           {{"type", "boolean"},
            {"description",
             "true when the choices are NOT mutually exclusive (user can pick several). Defaults to false."}}}}},
        {"required", Json::array({"question", "header", "options"})}};
    // `answers` and `annotations` are left out of the properties because checkPermissions denies a
    // call that brings them along.
    return Json{{"type", "object"},
                {"properties",
                 {{"questions",
                   {{"type", "array"},
                    {"minItems", 1},
                    {"maxItems", 4},
                    {"items", question},
                    {"description", "1-4 questions to ask in sequence."}}}}},
                {"required", Json::array({"questions"})},
                {"additionalProperties", false}};
}

// Has three outcomes: a denial for a call that brings its own answers, a card for the host to
// show, or permission to run. That last one leads to the error in executeData, since no answers
// are there.
PermissionDecision AskUserChoiceTool::checkPermissions(const Json &input) {
    // The answers come only from the user, through the host's re-run after the card, which
    // asks no permission; a call that reaches this check with answers wrote them itself.
    if (input.contains("answers") || input.contains("annotations"))
        return PermissionDeny{QStringLiteral("`answers` and `annotations` are filled by the application after the user "
                                             "answers; call AskUserQuestion with `questions` only.")};
    // A missing or null `questions` is treated as an empty list and takes the same way out as one
    // that is not a list.
    Json questions = Json::array();
    if (const auto it = input.find("questions"); it != input.end() && !it->is_null()) questions = *it;
    if (!questions.is_array() || questions.empty()) return PermissionAllow{};
    PermissionAskChoice ask;
    // The try encloses the whole loop, so one value of the wrong type gives up the card, including
    // questions already parsed.
    try {
        for (const Json &q : questions) {
            if (!q.is_object()) continue;
            const ChoiceQuestion parsed = ChoiceQuestion::fromJson(q);
            // A question without text or with fewer than two usable options is left out while the
            // others are still asked: three questions, one of them with a single option, give a
            // card with two.
            if (parsed.question.isEmpty() || parsed.options.size() < 2) continue;
            ask.questions.push_back(parsed.toJson());
        }
    } catch (...) {
        return PermissionAllow{};  // execution then reports the malformed call
    }
    // An empty card would leave the user nothing to answer, so the call goes on to the error in
    // executeData instead.
    if (ask.questions.empty()) return PermissionAllow{};
    return ask;
}

// Needs `answers` to be an object. An empty one is valid and means that the user dismissed the
// card, while a missing one is a malformed call.
QCoro::Task<Json> AskUserChoiceTool::executeData(Json input) {
    const auto answersIt = input.find("answers");
    if (answersIt == input.end() || !answersIt->is_object()) throw ToolArgumentError(QString::fromLatin1(kMalformedCall));
    Json answers = Json::object();
    QStringList summary;
    // Each answer is stored as text and also put into the sentence for the model: {"Color?":
    // "Red"} adds "Color?" = "Red" to the summary.
    for (auto it = answersIt->begin(); it != answersIt->end(); ++it) {
        const QString answer = choiceValueText(it.value());
        answers[it.key()] = toStd(answer);
        summary << QStringLiteral("\"") + QString::fromStdString(it.key()) + QStringLiteral("\" = \"") + answer +
                       QStringLiteral("\"");
    }
    Json data = Json::object();
    // Passed on as the call gave them, without the clean-up that checkPermissions applies for the
    // card; null when there are none.
    data["questions"] = input.contains("questions") ? input["questions"] : Json();
    data["answers"] = answers;
    // The key is set only when the input has an object here, and its values are copied as they
    // are, not turned into text like the answers.
    if (const auto it = input.find("annotations"); it != input.end() && it->is_object()) {
        Json annotations = Json::object();
        for (auto a = it->begin(); a != it->end(); ++a) annotations[a.key()] = a.value();
        data["annotations"] = annotations;
    }
    // Rests on the answers alone, so annotations without any answer still read as a dismissal.
    data["human_summary"] = summary.isEmpty()
                                ? std::string("User dismissed the question without answering.")
                                : toStd(QStringLiteral("User answered: ") + summary.join(QStringLiteral(", ")) +
                                        QStringLiteral(". Continue with these answers in mind."));
    co_return data;
}

// Gives no card without answers, so a dismissed question shows none from here.
std::optional<ToolCardResult> AskUserChoiceTool::buildToolResultCard(const Json &data, bool) const {
    const auto it = data.find("answers");
    if (it == data.end() || !it->is_object() || it->empty()) return std::nullopt;
    std::vector<ToolResultLine> lines;
    lines.push_back(ToolResultLine{QStringLiteral("● User answered the questions:"), ToolResultLineKind::title});
    // One line per answer, such as "· Color? → Red". The values from executeData are already
    // strings, which choiceValueText leaves unchanged.
    for (auto a = it->begin(); a != it->end(); ++a)
        lines.push_back(ToolResultLine{QStringLiteral("· ") + QString::fromStdString(a.key()) + QStringLiteral(" → ") +
                                       choiceValueText(a.value())});
    ToolCardResult card;
    card.lines = std::move(lines);
    return card;
}

// Joins the question texts, as in "Color? | Size?". A list without usable texts gives an empty
// string, and only input without a list gives none.
std::optional<QString> AskUserChoiceTool::toAutoClassifierInput(const Json &input) const {
    const auto it = input.find("questions");
    if (it == input.end() || !it->is_array()) return std::nullopt;
    QStringList texts;
    for (const Json &q : *it)
        if (q.is_object())
            if (const auto t = q.find("question"); t != q.end() && t->is_string()) texts << QString::fromStdString(t->get<std::string>());
    return texts.join(QStringLiteral(" | "));
}

}  // namespace tl
