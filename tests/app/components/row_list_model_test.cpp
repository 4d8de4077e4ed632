// The row list model: a new list is told to the view as the removals, moves, insertions and
// changed roles that turn the shown rows into it, so that a list view keeps its delegates.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/components/row_list_model.h"
#include "support/list_view_items.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

struct Note {
    QString id;
    QString title;
    int stars = 0;
    bool operator==(const Note &) const = default;
    static QList<RowRole<Note>> roles() {
        return {rowRole("noteId", &Note::id), rowRole("title", &Note::title), rowRole("stars", &Note::stars)};
    }
};

/// "a b:x c" → rows a, b, c; "b:x" gives b the title "x" (the others have their key as title).
QList<Note> notes(const QString &words) {
    QList<Note> out;
    for (const QString &word : words.split(u' ', Qt::SkipEmptyParts)) {
        const QString id = word.section(u':', 0, 0);
        const QString title = word.contains(u':') ? word.section(u':', 1) : id;
        out << Note{id, title, 0};
    }
    return out;
}

QString shown(const RowListModel<Note> &model) {
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i) {
        const QModelIndex at = model.index(i);
        const QString id = at.data(Qt::UserRole + 1).toString();
        const QString title = at.data(Qt::UserRole + 2).toString();
        out << (title == id ? id : id + u':' + title);
    }
    return out.join(u' ');
}

/// The model's signals as short lines: "insert 0-2", "remove 1-1", "move 2->0", "change 1-1 title".
struct SignalLog {
    QStringList lines;
    explicit SignalLog(RowListModel<Note> &model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int first, int last) {
            lines << QStringLiteral("insert %1-%2").arg(first).arg(last);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int first, int last) {
            lines << QStringLiteral("remove %1-%2").arg(first).arg(last);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, [this](const QModelIndex &, int from, int, const QModelIndex &, int to) {
            lines << QStringLiteral("move %1->%2").arg(from).arg(to);
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this, &model](const QModelIndex &a, const QModelIndex &b, const QList<int> &roles) {
            QStringList names;
            for (int role : roles) names << QString::fromUtf8(model.roleNames().value(role));
            lines << QStringLiteral("change %1-%2 %3").arg(a.row()).arg(b.row()).arg(names.join(u','));
        });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { lines << QStringLiteral("reset"); });
    }
};

}  // namespace

TEST(RowListModel, TellsTheViewOnlyWhatChangedBetweenTwoLists) {
    const struct {
        const char *before;
        const char *after;
        QStringList expected;
    } cases[] = {
        {"", "a b c", {"insert 0-2"}},
        {"a b c", "a b c", {}},
        {"a b c", "a x y b c", {"insert 1-2"}},
        {"a b c", "a b c d", {"insert 3-3"}},
        {"a b c", "a c", {"remove 1-1"}},
        {"a b c d", "a d", {"remove 1-2"}},
        {"a b c d e", "b d", {"remove 4-4", "remove 2-2", "remove 0-0"}},
        {"a b c", "", {"remove 0-2"}},
        {"a b c", "c a b", {"move 2->0"}},
        {"a b c", "a b:B c", {"change 1-1 title"}},
        {"a b c", "b a:A c", {"move 1->0", "change 1-1 title"}},
        {"a b c", "x c a", {"remove 1-1", "insert 0-0", "move 2->1"}},
        {"a b", "c d", {"remove 0-1", "insert 0-1"}},
        // A key given twice stays two rows; the second goes when only one is left.
        {"a a b", "a b", {"remove 1-1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        RowListModel<Note> model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        const auto key = [](const Note &n) { return n.id; };
        model.setItems(notes(QString::fromUtf8(c.before)), key);
        SignalLog log(model);
        model.setItems(notes(QString::fromUtf8(c.after)), key);
        EXPECT_EQ(log.lines, c.expected);
        EXPECT_EQ(shown(model), QString::fromUtf8(c.after));
        EXPECT_EQ(model.items(), notes(QString::fromUtf8(c.after)));
    }
}

TEST(RowListModel, CountsAndGivesARowByItsRoleNames) {
    RowListModel<Note> model;
    int counted = 0;
    QObject::connect(&model, &RowListModelBase::countChanged, [&] { ++counted; });
    model.setItems({{"a", "苹果", 3}, {"b", "梨", 1}}, [](const Note &n) { return n.id; });
    model.setItems({{"a", "苹果", 4}, {"b", "梨", 1}}, [](const Note &n) { return n.id; });
    EXPECT_EQ(counted, 1) << "a changed row keeps the count";
    EXPECT_EQ(model.count(), 2);
    EXPECT_EQ(model.get(0), (QVariantMap{{"noteId", "a"}, {"title", "苹果"}, {"stars", 4}}));
    EXPECT_TRUE(model.get(2).isEmpty());
    EXPECT_EQ(model.indexOfKey("b"), 1);

    MapListModel maps({"id", "name"}, QStringLiteral("id"));
    maps.setRows(QVariantList{QVariantMap{{"id", "p1"}, {"name", "一"}, {"extra", true}}});
    EXPECT_EQ(maps.data(maps.index(0), Qt::UserRole + 2).toString(), "一");
    EXPECT_EQ(maps.get(0).value("extra"), true) << "a row read whole keeps the keys without a role";

    // Rows known by two roles together: values that would run into each other stay apart.
    MapListModel pairs({"owner", "project"}, QStringList{"owner", "project"});
    const QVariantMap first{{"owner", "a|b"}, {"project", "c"}}, second{{"owner", "a"}, {"project", "b|c"}};
    pairs.setRows(QList<QVariantMap>{first, second});
    ASSERT_EQ(pairs.count(), 2);
    pairs.setRows(QList<QVariantMap>{second});
    EXPECT_EQ(pairs.items(), QList<QVariantMap>{second});
}

// What the model is for: a list view over it keeps the delegate of a row that stays (and with it
// what the delegate holds, such as the focus), and the delegate shows the row's new values.
TEST(RowListModel, AListViewKeepsTheDelegatesOfRowsThatStay) {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\n"
                      "ListView { width: 200; height: 400; property var rows\n"
                      "  model: rows\n"
                      "  delegate: Text { required property string title; text: title; height: 20; width: 200 } }",
                      QUrl(QStringLiteral("list.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto *list = qobject_cast<QQuickItem *>(root.get());
    QQuickWindow window;
    list->setParentItem(window.contentItem());

    const auto delegateOf = [&](int row) { return tl::test::listDelegateAt(list, row); };

    RowListModel<Note> model;
    const auto key = [](const Note &n) { return n.id; };
    model.setItems(notes("a b c"), key);
    list->setProperty("rows", QVariant::fromValue<QObject *>(&model));
    const QPointer<QQuickItem> b = delegateOf(1);
    ASSERT_TRUE(b);
    model.setItems(notes("x a b:B c"), key);
    EXPECT_EQ(delegateOf(2), b) << "the row moved down by one keeps its delegate";
    EXPECT_EQ(b->property("text").toString(), "B") << "and shows its new title";
}

}  // namespace TL_UNITY_ID
