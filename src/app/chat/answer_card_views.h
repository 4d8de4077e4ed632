#pragma once
// What the answer cards under the transcript ask of C++, as the singleton "AnswerCards": the
// permission card's readings of a confirm ask (the shell command, the always-allow caption,
// whether the rule prefix can be edited and its seed), and the question card's model.
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace tl {

class QuestionChoiceModel;

class AnswerCards : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AnswerCards)
    QML_SINGLETON
public:
    static AnswerCards *create(QQmlEngine *, QJSEngine *);

    /// The "command" of a shell ask's input when it is a non-empty text; "" otherwise.
    Q_INVOKABLE QString bashCommand(const QString &inputJson) const;
    /// The caption of "始终允许" for one suggestion: its one rule's content or tool name, or
    /// the rule count + " 条命令"; "" when there is none.
    Q_INVOKABLE QString alwaysAllowSummary(const QVariant &suggestion) const;
    /// Only a Bash ask whose suggestions hold exactly one rule, for "Bash".
    Q_INVOKABLE bool editablePrefix(const QString &toolName, const QVariantList &suggestions) const;
    /// The rule-prefix field's first text.
    Q_INVOKABLE QString prefixSeed(const QString &inputJson, const QVariantList &suggestions) const;
    /// Whether a typed rule may be kept for the ask: the suggested rule itself, or one that still
    /// allows the ask's command (its prefix, or the command exactly).
    Q_INVOKABLE bool prefixFitsAsk(const QString &prefix, const QString &inputJson, const QVariantList &suggestions) const;
};

/// The question card's answer state, created by the card for its ask.
class QuestionChoiceViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant questions READ questions WRITE setQuestions NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    Q_PROPERTY(bool allAnswered READ allAnswered NOTIFY changed)
    Q_PROPERTY(bool hideSubmitTab READ hideSubmitTab NOTIFY changed)
    Q_PROPERTY(QVariantMap answers READ answers NOTIFY changed)
public:
    explicit QuestionChoiceViewModel(QObject *parent = nullptr);
    ~QuestionChoiceViewModel() override;

    QVariant questions() const { return _questions; }
    /// Set once by the card from its ask's questions.
    void setQuestions(const QVariant &questions);
    int count() const;
    int currentIndex() const;
    bool allAnswered() const;
    bool hideSubmitTab() const;
    QVariantMap answers() const;

    Q_INVOKABLE QString answerFor(const QString &question) const;
    /// {"selectedValue": text or null, "selectedValues": [...], "textInputValue": text}.
    Q_INVOKABLE QVariantMap stateFor(const QString &question) const;
    Q_INVOKABLE void setSingleSelect(const QString &question, const QString &value, bool advance,
                                     const QVariant &otherText = QVariant());
    Q_INVOKABLE void toggleMultiSelect(const QString &question, const QString &value);
    Q_INVOKABLE void setOtherText(const QString &question, const QString &text);
    Q_INVOKABLE void nextQuestion();
    Q_INVOKABLE void prevQuestion();
    Q_INVOKABLE void goTo(int index);
    /// The notes typed beside listed options, or null when there are none.
    Q_INVOKABLE QVariant annotations() const;

Q_SIGNALS:
    void changed();

private:
    QVariant _questions;
    std::unique_ptr<QuestionChoiceModel> _model;
};

}  // namespace tl
