/*
 * Turns the loosely typed values QML hands over (JSON text, variant lists, script values) into the
 * answers the permission and question cards display. AnswerCards holds no state: its methods
 * re-read the ask's input and suggestions on every call, and a missing or wrongly shaped value
 * ends in an empty text or false. QuestionChoiceViewModel keeps the questions and wraps a
 * QuestionChoiceModel that setQuestions builds. Calls from the card go down to that model, whose
 * changed signal is passed on so that the bound properties are read again. Until setQuestions has
 * run there is no model, so reads give empty defaults and edits do nothing.
 */
#include "app/chat/answer_card_views.h"

#include <QJSValue>
#include <QJsonDocument>
#include <QQmlEngine>

#include "chat_session/cc_question_choice_state.h"
#include "utils/bash/bash_command_prefix.h"
#include "utils/json.h"
#include "utils/permissions/bash_allow_matching.h"

namespace tl {

namespace {

/// Every map entry of every suggestion's "rules", in order.
QVariantList answerCardAllRules(const QVariantList &suggestions) {
    // toMap() and toList() give empty containers for values of another type, so a malformed
    // suggestion adds nothing instead of failing.
    QVariantList rules;
    for (const QVariant &s : suggestions)
        for (const QVariant &r : s.toMap().value(QStringLiteral("rules")).toList())
            if (r.typeId() == QMetaType::QVariantMap) rules << r;
    return rules;
}

// Goes through compact JSON text to get from Qt's types to Json. Text that does not parse ends as
// a default Json.
Json answerCardJson(QVariant value) {
    // Arrays and objects from QML arrive as script values.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
    const QByteArray bytes = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
    return parseJson(bytes).value_or(Json());
}

// The way back from answerCardJson, again through JSON text, so QML receives ordinary maps and
// lists.
QVariant answerCardVariant(const Json &value) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).toVariant();
}

}  // namespace

AnswerCards *AnswerCards::create(QQmlEngine *, QJSEngine *) { return new AnswerCards(); }

QString AnswerCards::bashCommand(const QString &inputJson) const {
    const QString text = inputJson.trimmed();
    if (text.isEmpty()) return QString();
    const Json input = parseJson(text).value_or(Json());
    if (!input.is_object()) return QString();
    const auto it = input.find("command");
    // The type check has to come before get<std::string>(), which throws for a number or an
    // object.
    if (it == input.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

QString AnswerCards::alwaysAllowSummary(const QVariant &suggestion) const {
    const QVariantList rules = suggestion.toMap().value(QStringLiteral("rules")).toList();
    if (rules.isEmpty()) return QString();
    // The count covers this one suggestion: three rules give "3 条命令", while a single rule is shown
    // by its own text below.
    if (rules.size() > 1) return QString::number(rules.size()) + QStringLiteral(" 条命令");
    const QVariantMap rule = rules.first().toMap();
    if (!rule.contains(QStringLiteral("toolName"))) return QString();
    const QString content = rule.value(QStringLiteral("ruleContent")).toString();
    return content.isEmpty() ? rule.value(QStringLiteral("toolName")).toString() : content;
}

bool AnswerCards::editablePrefix(const QString &toolName, const QVariantList &suggestions) const {
    if (toolName != QLatin1String("Bash")) return false;
    // Rules are counted across all suggestions, so two suggestions with one Bash rule each make 2
    // and the prefix cannot be edited.
    const QVariantList rules = answerCardAllRules(suggestions);
    return rules.size() == 1 && rules.first().toMap().value(QStringLiteral("toolName")).toString() == QLatin1String("Bash");
}

namespace {
/// The "ruleContent" of the first rule of the first suggestion, when there is one.
std::optional<QString> answerCardSuggestedContent(const QVariantList &suggestions) {
    // An empty optional means that no content was suggested. A "ruleContent" that is present but
    // "" comes back as a set, empty text, which callers can tell apart.
    if (suggestions.isEmpty()) return std::nullopt;
    const QVariantList rules = suggestions.first().toMap().value(QStringLiteral("rules")).toList();
    if (rules.isEmpty()) return std::nullopt;
    const QVariant content = rules.first().toMap().value(QStringLiteral("ruleContent"));
    if (!content.isValid() || content.isNull()) return std::nullopt;
    return content.toString();
}
}  // namespace

// A readable command takes precedence, with the suggestion passed along to computePrefixSeed.
// Without a command the suggested text is used as it stands, or "" when there is none.
QString AnswerCards::prefixSeed(const QString &inputJson, const QVariantList &suggestions) const {
    const std::optional<QString> suggested = answerCardSuggestedContent(suggestions);
    const QString command = bashCommand(inputJson);
    if (!command.isEmpty()) return computePrefixSeed(command, suggested);
    return suggested.value_or(QString());
}

bool AnswerCards::prefixFitsAsk(const QString &prefix, const QString &inputJson, const QVariantList &suggestions) const {
    const QString rule = prefix.trimmed();
    if (rule.isEmpty()) return false;
    // Tested before the command, so the suggested rule fits even when the input holds no readable
    // command. An absent suggestion compares unequal to every text.
    if (answerCardSuggestedContent(suggestions) == rule) return true;
    const QString command = bashCommand(inputJson);
    return !command.isEmpty() && editedBashRuleAllowsCommand(rule, command);
}

QuestionChoiceViewModel::QuestionChoiceViewModel(QObject *parent) : QObject(parent) {}
// Defined here because the header just forward-declares QuestionChoiceModel, and unique_ptr needs
// the complete type to delete it.
QuestionChoiceViewModel::~QuestionChoiceViewModel() = default;

void QuestionChoiceViewModel::setQuestions(const QVariant &questions) {
    _questions = questions;
    // Each call replaces the model, dropping the answers held by the previous one. Its signal
    // connection goes away with it.
    _model = std::make_unique<QuestionChoiceModel>(ChoiceQuestionView::listFromJson(answerCardJson(questions)));
    connect(_model.get(), &QuestionChoiceModel::changed, this, &QuestionChoiceViewModel::changed);
    // The new model was built before it was connected, so the view model announces the change
    // itself.
    Q_EMIT changed();
}

int QuestionChoiceViewModel::count() const { return _model ? int(_model->questions().size()) : 0; }
int QuestionChoiceViewModel::currentIndex() const { return _model ? _model->currentIndex() : 0; }
bool QuestionChoiceViewModel::allAnswered() const { return _model && _model->allAnswered(); }
bool QuestionChoiceViewModel::hideSubmitTab() const { return _model && _model->hideSubmitTab(); }

QVariantMap QuestionChoiceViewModel::answers() const {
    QVariantMap out;
    if (!_model) return out;
    const QMap<QString, QString> answers = _model->answers();
    for (auto it = answers.begin(); it != answers.end(); ++it) out.insert(it.key(), it.value());
    return out;
}

QString QuestionChoiceViewModel::answerFor(const QString &question) const {
    return _model ? _model->answers().value(question) : QString();
}

QVariantMap QuestionChoiceViewModel::stateFor(const QString &question) const {
    const QuestionState s = _model ? _model->stateFor(question) : QuestionState{};
    // A variant holding nullptr reaches QML as null, whereas an invalid one would arrive as
    // undefined.
    return {{QStringLiteral("selectedValue"), s.selectedValue ? QVariant(*s.selectedValue) : QVariant::fromValue(nullptr)},
            {QStringLiteral("selectedValues"), s.selectedValues},
            {QStringLiteral("textInputValue"), s.textInputValue}};
}

void QuestionChoiceViewModel::setSingleSelect(const QString &question, const QString &value, bool advance,
                                              const QVariant &otherText) {
    if (!_model) return;
    // An argument left out in QML, undefined or null becomes "no text given". An empty string
    // counts as given and is passed on as "".
    const bool given = otherText.isValid() && !otherText.isNull();
    _model->setSingleSelect(question, value, advance, given ? std::optional<QString>(otherText.toString()) : std::nullopt);
}

void QuestionChoiceViewModel::toggleMultiSelect(const QString &question, const QString &value) {
    if (_model) _model->toggleMultiSelect(question, value);
}

void QuestionChoiceViewModel::setOtherText(const QString &question, const QString &text) {
    if (_model) _model->setOtherText(question, text);
}

void QuestionChoiceViewModel::nextQuestion() {
    if (_model) _model->nextQuestion();
}
void QuestionChoiceViewModel::prevQuestion() {
    if (_model) _model->prevQuestion();
}
void QuestionChoiceViewModel::goTo(int index) {
    if (_model) _model->goTo(index);
}

QVariant QuestionChoiceViewModel::annotations() const {
    if (!_model) return QVariant::fromValue(nullptr);
    const Json a = _model->buildAnnotations();
    if (a.empty()) return QVariant::fromValue(nullptr);
    return answerCardVariant(a);
}

}  // namespace tl
