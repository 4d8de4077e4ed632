// Prompt suggestions: the gates before the model is asked and the filters after.
#include "services/prompt_suggestion/prompt_suggestion.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "services/api/llm_exceptions.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessageList historyWithAnswers(int answers) {
    MessageList history;
    for (int i = 0; i < answers; ++i) {
        history.push_back(std::make_shared<UserMessage>(QStringLiteral("question")));
        history.push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("answer")}}));
    }
    return history;
}

PromptSuggestionRequest requestAnswering(std::optional<QString> text, std::vector<QString> *delivered) {
    PromptSuggestionRequest request;
    request.history = historyWithAnswers(2);
    request.deliver = [delivered](const QString &t) { delivered->push_back(t); };
    request.runner = [text](MessageList, AbortSignalPtr) -> QCoro::Task<std::optional<QString>> { co_return text; };
    return request;
}

}  // namespace

TEST(PromptSuggestionFilter, RulesInOrder) {
    const struct {
        const char *text;
        const char *rule;  // null: delivered
    } cases[] = {
        {"run the tests", nullptr},
        {"commit", nullptr},
        {"/compact", nullptr},
        {"继续", nullptr},
        {"refactor", "tooFewWords"},
        {"Done", "done"},
        {"Nothing found.", "metaText"},
        {"no suggestion here", "metaText"},
        {"I will stay silent now", "metaText"},
        {"... silence ...", "metaText"},
        {"(run the tests)", "metaWrapped"},
        {"[run the tests]", "metaWrapped"},
        {"API Error: 500 oops", "errorMessage"},
        {"Prompt is too long for you", "errorMessage"},
        {"Next: run the tests", "prefixedLabel"},
        {"one two three four five six seven eight nine ten eleven twelve", nullptr},
        {"one two three four five six seven eight nine ten eleven twelve thirteen", "tooManyWords"},
        {"supercalifragilisticexpialidocious supercalifragilisticexpialidocious supercalifragilisticexpialidocious x",
         "tooLong"},
        {"fix it. Then run tests", "multipleSentences"},
        {"fix the **parser**", "hasFormatting"},
        {"fix the\nparser", "hasFormatting"},
        {"thanks, run it", "evaluative"},
        {"great now deploy", "evaluative"},
        {"let me check the logs", "zazovaVoice"},
        {"You should run the tests", "zazovaVoice"},
        {"Sure, go ahead", "zazovaVoice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<QString> rule = suggestionFilterRule(QString::fromUtf8(c.text));
        if (c.rule) EXPECT_EQ(rule, QString::fromUtf8(c.rule));
        else EXPECT_FALSE(rule) << rule->toStdString();
        EXPECT_EQ(shouldFilterSuggestion(QString::fromUtf8(c.text)), c.rule != nullptr);
    }
}

TEST(PromptSuggestionRun, GatesBeforeTheModelIsAsked) {
    std::vector<QString> delivered;
    int asked = 0;
    auto request = [&](auto tweak) {
        PromptSuggestionRequest r = requestAnswering(QStringLiteral("run the tests"), &delivered);
        r.runner = [&asked](MessageList, AbortSignalPtr) -> QCoro::Task<std::optional<QString>> {
            ++asked;
            co_return QStringLiteral("run the tests");
        };
        tweak(r);
        return test::runTask(runPromptSuggestion(std::move(r)));
    };
    const struct {
        const char *label;
        std::function<void(PromptSuggestionRequest &)> tweak;
    } cases[] = {
        {"early_conversation", [](PromptSuggestionRequest &r) { r.history = historyWithAnswers(1); }},
        {"last_response_error", [](PromptSuggestionRequest &r) { r.lastResponseErrored = true; }},
        {"cache_cold", [](PromptSuggestionRequest &r) { r.lastUsage = UsageSnapshot{9000, 600, 500, 0, 0}; }},
        {"disabled", [](PromptSuggestionRequest &r) { r.enabled = false; }},
        {"pending_permission", [](PromptSuggestionRequest &r) { r.permissionPending = true; }},
        {"elicitation_active", [](PromptSuggestionRequest &r) { r.elicitationPending = true; }},
        {"plan_mode", [](PromptSuggestionRequest &r) { r.planMode = true; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(request(c.tweak), QString::fromUtf8(c.label));
    }
    EXPECT_EQ(asked, 0);
    // Cache reads alone do not make the cache cold.
    EXPECT_EQ(request([](PromptSuggestionRequest &r) { r.lastUsage = UsageSnapshot{0, 0, 0, 200000, 0}; }), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(delivered, (std::vector<QString>{"run the tests"}));
}

TEST(PromptSuggestionRun, OutcomesAfterTheModel) {
    std::vector<QString> delivered;
    EXPECT_EQ(test::runTask(runPromptSuggestion(requestAnswering(std::nullopt, &delivered))), "no_suggestion");
    EXPECT_EQ(test::runTask(runPromptSuggestion(requestAnswering(QStringLiteral("thanks!"), &delivered))), "filtered");
    PromptSuggestionRequest failing = requestAnswering(std::nullopt, &delivered);
    failing.runner = [](MessageList, AbortSignalPtr) -> QCoro::Task<std::optional<QString>> {
        throw LlmHttpException(500, QStringLiteral("down"));
        co_return std::nullopt;
    };
    EXPECT_EQ(test::runTask(runPromptSuggestion(std::move(failing))), "error(LlmHttpException)");
    EXPECT_TRUE(delivered.empty());

    // Typing while the request runs aborts it.
    PromptSuggestionRequest slow = requestAnswering(std::nullopt, &delivered);
    slow.runner = [](MessageList, AbortSignalPtr signal) -> QCoro::Task<std::optional<QString>> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        co_return signal->aborted() ? std::nullopt : std::optional<QString>(QStringLiteral("run the tests"));
    };
    QTimer::singleShot(20, [] { abortPromptSuggestion(); });
    EXPECT_EQ(test::runTask(runPromptSuggestion(std::move(slow))), "aborted");
    EXPECT_TRUE(delivered.empty());
}

TEST(PromptSuggestionState, ShownAndAcceptedTimesAreStampedOnCopies) {
    PromptSuggestion suggestion{QStringLiteral("run the tests"), QStringLiteral("other"), 0, 0};
    const PromptSuggestion shown = suggestion.copyWith(1000);
    EXPECT_EQ(shown.kind, "user_intent");
    EXPECT_EQ(shown.shownAt, 1000);
    EXPECT_EQ(shown.copyWith(std::nullopt, 2000).acceptedAt, 2000);
    EXPECT_EQ(shown.copyWith(std::nullopt, 2000).shownAt, 1000);

    PromptSuggestionStore store;
    QStringList changed;
    auto connection = QObject::connect(&store, &PromptSuggestionStore::suggestionChanged,
                                       [&](const QString &id) { changed << id; });
    store.setSuggestion("c1", shown);
    EXPECT_EQ(store.suggestion("c1"), shown);
    EXPECT_FALSE(store.suggestion("c2"));
    store.setSuggestion("c1", std::nullopt);
    EXPECT_FALSE(store.suggestion("c1"));
    EXPECT_EQ(changed, (QStringList{"c1", "c1"}));
    QObject::disconnect(connection);
}

}  // namespace TL_UNITY_ID
