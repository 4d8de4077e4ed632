import QtQuick
import QtQuick.Controls
import Tolvane

// Rates a recipe a tree uses: one to five stars and an optional review. A failure (the backend
// refusing, the network) shows inside the sheet, which stays open with what was entered.
PlantSheet {
    id: sheet
    objectName: "ratingSubmitSheet"
    signal rated()
    closePolicy: rating.submitting ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    function show(kind, recipeId, treeId) {
        rating.kind = kind
        rating.recipeId = recipeId
        rating.treeId = treeId
        rating.reset()
        reviewField.text = ""
        open()
    }

    RatingSubmitModel {
        id: rating
        context: OrchardContext
        onSubmitted: {
            sheet.close()
            sheet.rated()
        }
    }

    Column {
        width: parent.width
        leftPadding: 8
        rightPadding: 8
        spacing: 12
        Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 4; radius: 2; color: OrchardTheme.line }
        Text { text: "为这份方案打分"; font.pixelSize: 18; font.bold: true; color: Theme.text }
        RatingStarsInput {
            anchors.horizontalCenter: parent.horizontalCenter
            value: rating.stars
            size: 28
            onPicked: n => rating.stars = n
        }
        Rectangle {
            width: parent.width - 16
            height: Math.min(reviewField.implicitHeight, 4 * 20 + 16) + 4
            radius: 10
            color: OrchardTheme.strip
            ScrollView {
                anchors.fill: parent
                TextArea {
                    id: reviewField
                    objectName: "reviewField"
                    placeholderText: "说说你用的感受（可选）"
                    wrapMode: TextArea.Wrap
                    background: null
                    font.pixelSize: 14
                    // At most 500 characters: what goes beyond is cut off.
                    onTextChanged: {
                        if (text.length > 500) text = text.slice(0, 500)
                        rating.review = text
                    }
                }
            }
        }
        Text { anchors.right: parent.right; anchors.rightMargin: 16; text: reviewField.text.length + "/500"; font.pixelSize: 11; color: OrchardTheme.lightGrey }
        Text { objectName: "ratingError"; visible: rating.errorText.length > 0; width: parent.width - 16; text: rating.errorText; color: OrchardTheme.red; font.pixelSize: 12; wrapMode: Text.Wrap }
        Item {
            width: parent.width - 16
            height: 40
            Button { objectName: "ratingCancel"; text: "取消"; flat: true; enabled: !rating.submitting; onClicked: sheet.close() }
            Button {
                objectName: "ratingSubmit"
                anchors.right: parent.right
                enabled: rating.canSubmit
                text: rating.submitting ? "…" : "提交"
                contentItem: Row {
                    spacing: 4
                    BusyIndicator { visible: rating.submitting; running: visible; width: 18; height: 18 }
                    Text { visible: !rating.submitting; text: "提交"; color: OrchardTheme.white; font.pixelSize: 14 }
                }
                background: Rectangle { implicitWidth: 88; radius: 10; color: parent.enabled || rating.submitting ? OrchardTheme.green : OrchardTheme.lightGrey }
                onClicked: rating.submit()
            }
        }
    }
}
