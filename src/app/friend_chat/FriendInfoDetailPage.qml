import QtQuick
import QtQuick.Controls
import Tolvane

// The user's remark on a friend, read only, and when the friendship was last written; every
// remark row leads to the edit page.
PageFrame {
    id: page
    objectName: "friendInfoPage"
    title: "朋友资料"
    color: Theme.friendPage
    property string friendId: Shell.router.params.friendId || ""
    readonly property var values: friendView.infoValues
    FriendView { id: friendView; friendId: page.friendId }

    component SectionHeader: Text { leftPadding: 16; topPadding: 14; bottomPadding: 6; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.friendSlate }

    Column {
        width: parent.width
        SectionHeader { text: "备注" }
        Repeater {
            model: [["备注名", "alias"], ["电话", "phone"], ["微信号", "wechatId"], ["标签", "tags"], ["备忘", "memo"], ["照片", "photos"]]
            delegate: Rectangle {
                required property var modelData
                required property int index
                objectName: "infoRow_" + modelData[1]
                width: page.width
                height: 48
                color: Theme.card
                Text { textFormat: Text.PlainText; x: 16; width: 90; anchors.verticalCenter: parent.verticalCenter; text: modelData[0]; color: Theme.text }
                Text {
                    textFormat: Text.PlainText
                    objectName: "infoValue_" + modelData[1]
                    anchors.left: parent.left; anchors.leftMargin: 110
                    anchors.right: chevron.left; anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignRight
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    text: page.values[modelData[1]]
                    color: Theme.secondaryText
                }
                Text { id: chevron; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: Theme.friendGrey }
                Rectangle { visible: index < 5; anchors.bottom: parent.bottom; x: 16; width: parent.width - 16; height: 1; color: Theme.border }
                MouseArea { anchors.fill: parent; onClicked: Shell.router.push("/friends/edit_remark/" + encodeURIComponent(page.friendId)) }
            }
        }
        SectionHeader { text: "更多信息" }
        Rectangle {
            width: page.width
            height: meta.height
            color: Theme.card
            Column {
                id: meta
                width: parent.width
                Repeater {
                    model: [["签名", "signature"], ["添加时间", "addedAt"]]
                    delegate: Item {
                        required property var modelData
                        width: meta.width
                        height: Math.max(48, value.implicitHeight + 20)
                        Text { textFormat: Text.PlainText; x: 16; width: 90; anchors.verticalCenter: parent.verticalCenter; text: modelData[0]; color: Theme.text }
                        Text {
                            textFormat: Text.PlainText
                            id: value
                            objectName: "infoValue_" + modelData[1]
                            anchors.left: parent.left; anchors.leftMargin: 110
                            anchors.right: parent.right; anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            horizontalAlignment: Text.AlignRight
                            wrapMode: Text.Wrap
                            text: page.values[modelData[1]]
                            color: Theme.secondaryText
                        }
                    }
                }
            }
        }
    }
}
