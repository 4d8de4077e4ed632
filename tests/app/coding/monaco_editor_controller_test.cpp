// The requests of a code editor's controller and their answers, with the test in the page's
// place: answers that arrive together each reach their own request, and a page that loads anew
// fails every request still waiting.
#include <gtest/gtest.h>

#include <QList>

#include "app/coding/monaco_editor_controller.h"
#include "app/guarded_launcher.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spinUntil;

namespace {

struct Outcome {
    bool done = false;
    QVariant value;
    QString error;
};

QCoro::Task<void> runOne(MonacoEditorController *c, QString script, Outcome *out) {
    try {
        auto running = c->runScript(script);
        out->value = co_await std::move(running);
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
    out->done = true;
}

/// Started and left to run, as the application's callers do: its frame is gone once it ends.
void runInto(MonacoEditorController *c, const QString &script, Outcome *out) { launchGuarded(nullptr, runOne(c, script, out)); }

}  // namespace

TEST(MonacoEditorControllerTest, AnswersTogetherAndAReloadWithRequestsPending) {
    MonacoEditorController c;
    QList<int> scripts, commands;
    QObject::connect(&c, &MonacoEditorController::scriptRequested, [&](int id, const QString &) { scripts << id; });
    QObject::connect(&c, &MonacoEditorController::command, [&](int id, const QString &, const QVariant &) { commands << id; });

    // Three requests waiting; two answers in one go, the second request's first.
    Outcome one, two, three;
    runInto(&c, "1", &one);
    runInto(&c, "2", &two);
    runInto(&c, "3", &three);
    ASSERT_EQ(scripts.size(), 3);
    c.scriptFinished(scripts[1], QStringLiteral("second"));
    c.scriptFinished(scripts[0], QStringLiteral("first"));
    ASSERT_TRUE(spinUntil([&] { return one.done && two.done; }));
    EXPECT_EQ(one.value.toString(), "first");
    EXPECT_EQ(two.value.toString(), "second");
    EXPECT_TRUE(one.error.isEmpty() && two.error.isEmpty());
    EXPECT_FALSE(three.done);

    // The page is up: the editor is created, and the themed editor's own requests wait too.
    c.pageReady();
    ASSERT_EQ(commands.size(), 1);
    c.reply(commands[0], {}, {});
    ASSERT_TRUE(spinUntil([&] { return c.ready(); }));
    Outcome four;
    runInto(&c, "4", &four);

    // Loaded anew: every waiting request fails at once, each exactly once.
    c.pageReady();
    ASSERT_TRUE(spinUntil([&] { return three.done && four.done; }));
    EXPECT_EQ(three.error, "The editor page reloaded");
    EXPECT_EQ(four.error, "The editor page reloaded");
    EXPECT_FALSE(c.ready());
    tl::test::spin(100);  // wake-ups still queued would run now
    EXPECT_EQ(one.value.toString(), "first");
}

}  // namespace TL_UNITY_ID
