// The open-in-editor hand-off between the application and the coding panel.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "services/coding_workspace/editor_open_notifier.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A null line means the event names a file without a position. Equality checks on whole events
// therefore cover the line as well as the path.
OpenInEditorEvent fileEvent(const QString &path, std::optional<int> line = std::nullopt) {
    OpenInEditorEvent e;
    e.filePath = path;
    e.line = line;
    return e;
}

// A delivery to a newly registered panel waits in the Qt event queue, so the tests must pump it
// here before they look for the event.
void drainEvents() { QCoreApplication::processEvents(); }

}  // namespace

TEST(EditorOpenNotifier, DeliversAtOnceToARegisteredPanel) {
    EditorOpenNotifier n;
    QList<OpenInEditorEvent> got;
    n.registerListener([&got](const OpenInEditorEvent &e) { got << e; });
    n.notify(fileEvent("/p/a", 3));
    ASSERT_EQ(got.size(), 1);  // synchronously, inside notify
    EXPECT_EQ(got[0], fileEvent("/p/a", 3));
}

TEST(EditorOpenNotifier, KeepsOnlyTheLatestEventUntilAPanelRegisters) {
    EditorOpenNotifier n;
    n.notify(fileEvent("/p/first"));
    n.notify(fileEvent("/p/second"));
    QList<OpenInEditorEvent> got;
    n.registerListener([&got](const OpenInEditorEvent &e) { got << e; });
    EXPECT_TRUE(got.isEmpty()) << "never during the registering call";
    drainEvents();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].filePath, "/p/second");
    // A second pass over the queue would expose an event that stayed pending after its delivery.
    drainEvents();
    EXPECT_EQ(got.size(), 1) << "delivered once";
}

TEST(EditorOpenNotifier, AnEventForAPanelThatWentAtOnceWaitsForTheNext) {
    EditorOpenNotifier n;
    n.notify(fileEvent("/p/a"));
    int firstCalls = 0;
    n.registerListener([&firstCalls](const OpenInEditorEvent &) { ++firstCalls; });
    // Unregistering while the delivery is still queued must neither call the old listener nor use
    // up the event. The next panel to register still receives /p/a.
    n.unregister();  // the panel closed before the delivery ran
    drainEvents();
    EXPECT_EQ(firstCalls, 0);
    QList<OpenInEditorEvent> got;
    n.registerListener([&got](const OpenInEditorEvent &e) { got << e; });
    drainEvents();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].filePath, "/p/a");
}

TEST(PendingReveal, StaleAfterEightSeconds) {
    const QDateTime t0 = QDateTime::currentDateTime();
    const PendingReveal reveal{"/p/a", 4, std::nullopt, t0};
    // The limit is inclusive: 8000 ms after t0 is still fresh and 8001 ms is stale. Passing the
    // time in keeps the test free of waiting.
    EXPECT_FALSE(reveal.isStale(t0.addMSecs(8000)));
    EXPECT_TRUE(reveal.isStale(t0.addMSecs(8001)));
    PendingRevealNotifier notifier;
    notifier.set(reveal);
    EXPECT_EQ(notifier.state(), reveal);
    notifier.clear();
    EXPECT_FALSE(notifier.state());
}

}  // namespace TL_UNITY_ID
