// The shared form controls and dialogs: field borders by state, the select's current option and
// choice, and the answers of the confirm and text dialogs (including a press outside).
#include <gtest/gtest.h>

#include <QJSValue>

#include "shared_controls_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::SharedControlsFixture;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

// Each test builds a small QML snippet in the fixture's window, finds the controls by object name
// and drives them with mouse events, key events or property writes. Answers come back through a
// property on the snippet's root that its signal handler fills in. Popups and border colours are
// polled with spinUntil because they may settle only after the event loop has run.
class FormDialogsTest : public SharedControlsFixture {
protected:
    void clickAt(QPointF scenePoint) {
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, scenePoint.toPoint());
        spin(50);
    }
    // The click lands on the item's centre, mapped to scene coordinates: a 200 by 40 item is hit
    // at its own (100, 20). A failed ASSERT here leaves only this helper, and the calling test
    // carries on.
    void click(QObject *root, const char *name) {
        auto *item = root->findChild<QQuickItem *>(QString::fromUtf8(name));
        ASSERT_TRUE(item) << name;
        ASSERT_TRUE(item->isVisible()) << name;
        clickAt(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
    }
    // A value that QML stores in a var property can arrive wrapped in a QJSValue. Unwrapping it
    // lets callers use toMap on an object and isNull on a JavaScript null, while plain values pass
    // through unchanged.
    static QVariant result(QQuickItem *root) {
        const QVariant v = root->property("result");
        return v.canConvert<QJSValue>() ? v.value<QJSValue>().toVariant() : v;
    }
};

}  // namespace

TEST_F(FormDialogsTest, TextFieldBorderFollowsDisabledErrorFocusInThatOrder) {
    QQuickItem *field = make("AppTextField { width: 300; errorText: \"必填\" }");
    ASSERT_TRUE(field);
    auto *box = field->findChild<QQuickItem *>("textFieldBox");
    auto *glow = field->findChild<QQuickItem *>("textFieldGlow");
    auto *input = field->findChild<QQuickItem *>("textFieldInput");
    ASSERT_TRUE(box && glow && input);
    // The error text is already set, so focusing the input makes both states hold at once and
    // shows which one the border follows.
    input->forceActiveFocus();
    const auto border = [&] { return box->property("border").value<QObject *>(); };
    EXPECT_TRUE(spinUntil([&] { return border()->property("color").value<QColor>() == QColor("#EF4444"); }, 5000))
        << border()->property("color").value<QColor>().name().toStdString();
    EXPECT_EQ(border()->property("width").toReal(), 1.5);
    EXPECT_FALSE(glow->isVisible()) << "an error takes the glow away";
    EXPECT_TRUE(field->findChild<QQuickItem *>("textFieldError")->isVisible());

    // The error text stays in place here, so the thin, faint border can only come from the
    // disabled state.
    field->setProperty("enabled", false);
    EXPECT_EQ(border()->property("width").toReal(), 1.0);
    EXPECT_NEAR(border()->property("color").value<QColor>().alphaF(), 0.25, 0.01) << "disabled wins over the error";

    field->setProperty("enabled", true);
    field->setProperty("errorText", QVariant());
    // Disabling an item takes active focus away from the items inside it, so focus is requested
    // again before the focused colour is expected.
    input->forceActiveFocus();
    EXPECT_TRUE(spinUntil([&] { return border()->property("color").value<QColor>() == QColor("#22C55E"); }, 5000))
        << border()->property("color").value<QColor>().name().toStdString();
    EXPECT_TRUE(glow->isVisible());
    EXPECT_FALSE(field->findChild<QQuickItem *>("textFieldError")->isVisible());
}

TEST_F(FormDialogsTest, SelectShowsTheFirstMatchingOptionAndReportsTheChosenValue) {
    QQuickItem *root = make(R"(Item {
        width: 400; height: 300
        property var got: "none"
        AppSelect {
            objectName: "select"; width: 200
            options: [{ value: 1, label: "一" }, { value: 1, label: "二" }, { value: 3, label: "三" }]
            value: 1
            onActivated: v => parent.got = v
        }
    })");
    ASSERT_TRUE(root);
    auto *select = root->findChild<QQuickItem *>("select");
    auto *label = root->findChild<QQuickItem *>("selectLabel");
    ASSERT_TRUE(select && label);
    // The value 1 matches both index 0 and index 1, and the first match supplies the label and the
    // index.
    EXPECT_EQ(label->property("text").toString(), "一");
    EXPECT_EQ(select->property("currentIndex").toInt(), 0);
    // No option has the value 9, so the label empties and the index becomes -1 instead of staying
    // on the earlier choice.
    select->setProperty("value", 9);
    EXPECT_EQ(label->property("text").toString(), "");
    EXPECT_EQ(select->property("currentIndex").toInt(), -1);

    click(root, "select");
    EXPECT_TRUE(spinUntil([&] { auto *o = root->findChild<QQuickItem *>("selectOption2"); return o && o->isVisible(); }, 2000));
    click(root, "selectOption2");
    // Index 2 carries the value 3, so a 3 here shows that the option's value is reported and not
    // its index.
    EXPECT_EQ(root->property("got").toInt(), 3);
}

TEST_F(FormDialogsTest, ConfirmDialogAnswersAndAPressOutsideGivesNoAnswer) {
    QQuickItem *root = make(R"(Item {
        id: host; width: 500; height: 400
        property var result: "unset"
        AppConfirmDialog { objectName: "dialog"; onFinished: r => host.result = r }
    })");
    ASSERT_TRUE(root);
    QObject *dialog = root->findChild<QObject *>("dialog");
    ASSERT_TRUE(dialog);
    const auto show = [&](const QVariantMap &options) {
        // Resetting to a marker before each round keeps an answer from the previous round from
        // satisfying the next check.
        root->setProperty("result", QStringLiteral("unset"));
        // Untyped parameters of a QML function are QVariants to the meta-object system, so each
        // argument is passed as one for the call to match.
        QMetaObject::invokeMethod(dialog, "show", Q_ARG(QVariant, "删除"), Q_ARG(QVariant, "确定删除这个文件吗？"),
                                  Q_ARG(QVariant, options));
        spinUntil([&] { return dialog->property("opened").toBool(); }, 2000);
    };

    show({});
    EXPECT_FALSE(root->findChild<QQuickItem *>("confirmCheckLine")->isVisible());
    click(dialog, "confirmAccept");
    EXPECT_EQ(result(root).toMap().value("confirmed").toBool(), true);
    EXPECT_EQ(result(root).toMap().value("checked").toBool(), false);

    show({{"checkboxLabel", "同时删除备份"}, {"destructive", true}});
    click(dialog, "confirmCheckLine");
    click(dialog, "confirmAccept");
    EXPECT_TRUE(result(root).toMap().value("checked").toBool());

    show({});
    // The point (3, 3) is in the corner of the 500 by 400 host, away from the dialog.
    clickAt(QPointF(3, 3));
    EXPECT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }, 2000));
    // The marker string is not null, so a null result means the finished handler did run and
    // delivered no answer.
    EXPECT_TRUE(result(root).isNull()) << result(root).toString().toStdString();
}

TEST_F(FormDialogsTest, TextInputDialogConfirmsOnlyTrimmedNonBlankText) {
    QQuickItem *root = make(R"(Item {
        id: host; width: 500; height: 400
        property var result: "unset"
        AppTextInputDialog { objectName: "dialog"; onFinished: r => host.result = r }
    })");
    ASSERT_TRUE(root);
    QObject *dialog = root->findChild<QObject *>("dialog");
    ASSERT_TRUE(dialog);
    QMetaObject::invokeMethod(dialog, "show", Q_ARG(QVariant, "创建"), Q_ARG(QVariant, "文件名"),
                              Q_ARG(QVariant, "新建文件"), Q_ARG(QVariant, "   "));
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }, 2000));
    auto *confirm = root->findChild<QQuickItem *>("textInputConfirm");
    auto *input = root->findChild<QQuickItem *>("textFieldInput");
    ASSERT_TRUE(confirm && input);
    // The dialog was opened with three spaces as its last argument, and blanks alone must not
    // enable the confirm button.
    EXPECT_FALSE(confirm->isEnabled());
    QTest::keyClick(view.get(), Qt::Key_Return);
    spin(50);
    EXPECT_TRUE(dialog->property("visible").toBool()) << "Enter on blanks does nothing";

    input->setProperty("text", QStringLiteral("  新 文件.txt  "));
    EXPECT_TRUE(confirm->isEnabled());
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }, 2000));
    // Only the outer spaces go: the two at each end are dropped and the one inside the name is
    // kept.
    EXPECT_EQ(result(root).toString(), "新 文件.txt");
}

}  // namespace TL_UNITY_ID
