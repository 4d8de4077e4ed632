// The answer state of a question card: single choices (with the free "Other" text), ticked
// multi-select answers in ticking order, navigation up to the review step, and the notes typed
// beside a listed option.
#include <gtest/gtest.h>

#include "chat_session/cc_question_choice_state.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Builds a question with the three options A, B and C and one empty description for each, so the
// two lists stay equally long.
ChoiceQuestionView choiceQuestion(const QString &text, bool multi = false) {
    ChoiceQuestionView q;
    q.question = text;
    q.header = text.left(3);
    q.labels = {"A", "B", "C"};
    q.descriptions = {"", "", ""};
    q.multiSelect = multi;
    return q;
}

}  // namespace

TEST(QuestionChoiceModel, SingleChoicesAndTheOtherTextMakeTheAnswers) {
    QuestionChoiceModel model({choiceQuestion("one?")});
    int notified = 0;
    QObject::connect(&model, &QuestionChoiceModel::changed, [&] { ++notified; });
    EXPECT_TRUE(model.hideSubmitTab()) << "one single-select question submits at once";

    // The last argument asks the model to advance after the choice. Here it has no effect, because
    // "Other" has no text yet and so gives no answer to move on from.
    model.setSingleSelect("one?", QuestionChoiceModel::kOther, true);
    EXPECT_TRUE(model.answers().isEmpty()) << "\"Other\" without text is no answer";
    EXPECT_EQ(model.currentIndex(), 0) << "and does not advance";
    model.setOtherText("one?", "  pear  ");
    EXPECT_EQ(model.answers().value("one?"), QString("pear"));
    // Text of only spaces is trimmed to nothing, which withdraws the answer "pear" again.
    model.setOtherText("one?", "   ");
    EXPECT_FALSE(model.allAnswered());

    // A listed option after typed text: the option is the answer, the text its note.
    model.setOtherText("one?", " crisp ");
    model.setSingleSelect("one?", "B", true);
    EXPECT_EQ(model.answers().value("one?"), QString("B"));
    EXPECT_EQ(model.currentIndex(), 1) << "the last question moves to the review step";
    EXPECT_EQ(model.buildAnnotations(), (Json{{"one?", {{"notes", "crisp"}}}}));
    // Five setters have been called so far, two choices and three texts, and each is expected to
    // notify at least once.
    EXPECT_GE(notified, 5);
}

TEST(QuestionChoiceModel, MultiSelectKeepsTickingOrderAndNavigationStaysInRange) {
    QuestionChoiceModel model({choiceQuestion("first?"), choiceQuestion("many?", true)});
    EXPECT_FALSE(model.hideSubmitTab());
    model.toggleMultiSelect("many?", "B");
    model.toggleMultiSelect("many?", "A");
    // The answer follows the order of ticking, not that of the labels, hence "B, A".
    EXPECT_EQ(model.answers().value("many?"), QString("B, A"));
    // From "B, A", unticking B leaves "A", the next toggle empties the list and the third ticks A
    // again.
    model.toggleMultiSelect("many?", "B");
    model.toggleMultiSelect("many?", "A");
    model.toggleMultiSelect("many?", "A");
    EXPECT_EQ(model.answers().value("many?"), QString("A"));
    model.toggleMultiSelect("many?", "A");
    EXPECT_FALSE(model.answers().contains("many?")) << "unticking the last removes the answer";
    EXPECT_TRUE(model.buildAnnotations().empty());

    // The steps share one model, so each starts where the previous one ended. Two questions have
    // the indexes 0 and 1, and the review step is 2. An index out of range is ignored and not
    // clamped: goTo(-1) stays on 2 instead of going to 0.
    const struct Step {
        const char *what;
        std::function<void()> act;
        int index;
    } steps[] = {
        {"back on the first question", [&] { model.prevQuestion(); }, 0},
        {"to the review step", [&] { model.goTo(2); }, 2},
        {"next on the review step", [&] { model.nextQuestion(); }, 2},
        {"beyond the review step", [&] { model.goTo(3); }, 2},
        {"a negative index", [&] { model.goTo(-1); }, 2},
        {"back from the review", [&] { model.prevQuestion(); }, 1},
    };
    for (const Step &s : steps) {
        s.act();
        EXPECT_EQ(model.currentIndex(), s.index) << s.what;
    }
    model.setSingleSelect("first?", "C", true);
    model.toggleMultiSelect("many?", "A");
    EXPECT_TRUE(model.allAnswered());
    // The answers are keyed by question text, so the order in which the questions were answered
    // plays no part.
    EXPECT_EQ(model.answersJson(), (Json{{"first?", "C"}, {"many?", "A"}}));
}

}  // namespace TL_UNITY_ID
