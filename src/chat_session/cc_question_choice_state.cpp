/*
 * Holds the choices a user makes while answering a list of questions, and produces the JSON for
 * the answers and their notes. listFromJson reads the questions; the model then keeps two maps
 * keyed by question text, one for what is selected or typed and one for the resulting answer.
 * Selection and typing update the first map and derive the second from it. The index runs from 0
 * to the number of questions, the last value being the position after the final question.
 */
#include "chat_session/cc_question_choice_state.h"

namespace tl {

// An unset field means "keep", so clearing one takes an explicit empty string or list.
QuestionState QuestionState::copyWith(const Change &change) const {
    QuestionState next = *this;
    if (change.selectedValue) next.selectedValue = *change.selectedValue;
    if (change.selectedValues) next.selectedValues = *change.selectedValues;
    if (change.textInputValue) next.textInputValue = *change.textInputValue;
    return next;
}

// Tolerates malformed input: anything but an array gives an empty list, entries that are not
// objects are skipped, and a missing or non-string text becomes an empty string.
std::vector<ChoiceQuestionView> ChoiceQuestionView::listFromJson(const Json &questions) {
    std::vector<ChoiceQuestionView> out;
    if (!questions.is_array()) return out;
    auto text = [](const Json &o, const char *key) {
        const auto it = o.find(key);
        return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    for (const Json &q : questions) {
        if (!q.is_object()) continue;
        ChoiceQuestionView view;
        view.question = text(q, "question");
        view.header = text(q, "header");
        if (const auto it = q.find("multiSelect"); it != q.end() && it->is_boolean()) view.multiSelect = it->get<bool>();
        if (const auto it = q.find("options"); it != q.end() && it->is_array())
            for (const Json &o : *it)
                if (o.is_object()) {
                    // Both lists grow together, so a label and its description share an index even
                    // when one is empty.
                    view.labels << text(o, "label");
                    view.descriptions << text(o, "description");
                }
        out.push_back(std::move(view));
    }
    return out;
}

QuestionChoiceModel::QuestionChoiceModel(std::vector<ChoiceQuestionView> questions, QObject *parent)
    : QObject(parent), _questions(std::move(questions)) {}

// True for an empty list of questions. Questions with identical text share one answer, as the text
// is the key.
bool QuestionChoiceModel::allAnswered() const {
    for (const ChoiceQuestionView &q : _questions)
        if (_answers.value(q.question).isEmpty()) return false;
    return true;
}

bool QuestionChoiceModel::hideSubmitTab() const { return _questions.size() == 1 && !_questions.front().multiSelect; }

// Keeps the rule that `_answers` holds no empty string, so an empty lookup means unanswered.
void QuestionChoiceModel::setAnswer(const QString &question, const QString &answer) {
    if (answer.isEmpty())
        _answers.remove(question);
    else
        _answers.insert(question, answer);
}

void QuestionChoiceModel::setSingleSelect(const QString &question, const QString &value, bool advance,
                                          const std::optional<QString> &otherText) {
    const QuestionState old = stateFor(question);
    _states.insert(question, old.copyWith({.selectedValue = std::optional<QString>(value),
                                           .textInputValue = otherText.value_or(old.textInputValue)}));
    QString answer = value;
    // For the "other" choice the answer is the trimmed text: "  red " is answered as "red", while
    // the state keeps the spaces. With no text the answer is removed and the index does not
    // advance.
    if (value == QLatin1String(kOther)) answer = otherText ? otherText->trimmed() : QString();
    setAnswer(question, answer);
    if (advance && !answer.isEmpty() && _index < int(_questions.size())) ++_index;
    Q_EMIT changed();
}

void QuestionChoiceModel::toggleMultiSelect(const QString &question, const QString &value) {
    const QuestionState old = stateFor(question);
    QStringList values = old.selectedValues;
    if (values.contains(value))
        values.removeOne(value);
    else
        values.append(value);
    _states.insert(question, old.copyWith({.selectedValues = values}));
    // Answers follow the order of selection: B then A gives "B, A". Deselecting the last value
    // joins to an empty string, which removes the answer.
    setAnswer(question, values.join(QStringLiteral(", ")));
    Q_EMIT changed();
}

void QuestionChoiceModel::setOtherText(const QString &question, const QString &text) {
    const QuestionState old = stateFor(question);
    _states.insert(question, old.copyWith({.textInputValue = text}));
    // Text typed beside an ordinary option leaves the answer alone; buildAnnotations may report it
    // as notes.
    if (old.selectedValue == QString::fromLatin1(kOther)) setAnswer(question, text.trimmed());
    Q_EMIT changed();
}

Json QuestionChoiceModel::buildAnnotations() const {
    Json out = Json::object();
    for (const ChoiceQuestionView &q : _questions) {
        const QuestionState state = stateFor(q.question);
        const QString notes = state.textInputValue.trimmed();
        // With "other" selected the text is already the answer, so it is not repeated as a note.
        if (notes.isEmpty() || state.selectedValue == QString::fromLatin1(kOther)) continue;
        if (!state.selectedValues.isEmpty()) continue;
        if (_answers.value(q.question).isEmpty()) continue;
        out[toStd(q.question)] = Json{{"notes", toStd(notes)}};
    }
    return out;
}

void QuestionChoiceModel::nextQuestion() {
    if (_index >= int(_questions.size())) return;
    ++_index;
    Q_EMIT changed();
}

void QuestionChoiceModel::prevQuestion() {
    if (_index <= 0) return;
    --_index;
    Q_EMIT changed();
}

// An index equal to the number of questions is allowed. Out-of-range or unchanged values emit no
// signal.
void QuestionChoiceModel::goTo(int index) {
    if (index < 0 || index > int(_questions.size()) || index == _index) return;
    _index = index;
    Q_EMIT changed();
}

// Unanswered questions are left out rather than written as empty strings.
Json QuestionChoiceModel::answersJson() const {
    Json out = Json::object();
    for (const ChoiceQuestionView &q : _questions)
        if (const QString a = _answers.value(q.question); !a.isEmpty()) out[toStd(q.question)] = toStd(a);
    return out;
}

}  // namespace tl
