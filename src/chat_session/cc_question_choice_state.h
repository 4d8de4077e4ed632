#pragma once
// The answer state of a question card: which question is shown (the index after the last one
// is the review step), what is selected, the free text typed for "Other", and the answer text of
// every question. Notifies after every change.
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "utils/json.h"

namespace tl {

struct QuestionState {
    std::optional<QString> selectedValue;  // "__other__" for the free-text option
    QStringList selectedValues;            // multi-select, in ticking order
    QString textInputValue;
    bool operator==(const QuestionState &) const = default;

    struct Change {
        std::optional<std::optional<QString>> selectedValue{};
        std::optional<QStringList> selectedValues{};
        std::optional<QString> textInputValue{};
    };
    QuestionState copyWith(const Change &change) const;
};

/// One question of the ask-user tool as the card reads it.
struct ChoiceQuestionView {
    QString question;
    QString header;
    QStringList labels;
    QStringList descriptions;
    bool multiSelect = false;
    static std::vector<ChoiceQuestionView> listFromJson(const Json &questions);
};

class QuestionChoiceModel : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kOther = "__other__";

    explicit QuestionChoiceModel(std::vector<ChoiceQuestionView> questions, QObject *parent = nullptr);

    const std::vector<ChoiceQuestionView> &questions() const { return _questions; }
    int currentIndex() const { return _index; }
    /// A copy: question text → answer text, only non-empty answers.
    QMap<QString, QString> answers() const { return _answers; }
    QuestionState stateFor(const QString &question) const { return _states.value(question); }
    bool allAnswered() const;
    /// One single-select question: choosing an answer submits at once, no review step.
    bool hideSubmitTab() const;

    void setSingleSelect(const QString &question, const QString &value, bool advance,
                         const std::optional<QString> &otherText = std::nullopt);
    void toggleMultiSelect(const QString &question, const QString &value);
    void setOtherText(const QString &question, const QString &text);
    /// Question text → {"notes": typed text} for notes typed beside a listed single-select option.
    Json buildAnnotations() const;
    void nextQuestion();
    void prevQuestion();
    void goTo(int index);

    /// The answers as a JSON map, in question order.
    Json answersJson() const;

Q_SIGNALS:
    void changed();

private:
    void setAnswer(const QString &question, const QString &answer);

    std::vector<ChoiceQuestionView> _questions;
    int _index = 0;
    QMap<QString, QString> _answers;
    QMap<QString, QuestionState> _states;
};

}  // namespace tl
