import QtQuick
import QtQuick.Controls
import Tolvane

// The frame of every settings page: a top bar (back arrow or ×, title, actions) and a body
// centred in the window, at most `maxWidth` wide: either `body` or a scrolling list of the
// page's rows with an inset of 20.
Rectangle {
    id: scaffold
    objectName: "settingsScaffold"
    property string title: ""
    property Component body: null
    default property alias rows: column.data
    property alias actions: actionRow.data
    property real maxWidth: 720
    property bool useCloseIcon: false
    property string fallbackRoute: "/settings"
    /// Runs first whenever the page is left through its leading button.
    property var exitAction: null
    /// Replaces the leaving (pop, else `fallbackRoute`) for a page shown inside another page.
    property var leaveAction: null
    color: Theme.page

    function exit() {
        if (typeof exitAction === "function") exitAction()
        if (typeof leaveAction === "function") leaveAction()
        else SettingsContext.exitPage(fallbackRoute)
    }

    Component.onCompleted: {
        if (body === null && column.children.length === 0)
            console.error("SettingsScaffold: a page needs rows or a body")
    }

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.topBarHeight
        color: Theme.page
        AppToolButton {
            id: leading
            objectName: "settingsLeadingButton"
            text: scaffold.useCloseIcon ? "×" : "←"
            font.pixelSize: Theme.titleSize
            anchors.left: parent.left
            anchors.leftMargin: Theme.unit
            anchors.verticalCenter: parent.verticalCenter
            onClicked: scaffold.exit()
        }
        Text {
            objectName: "settingsTitle"
            anchors.left: leading.right
            anchors.leftMargin: Theme.unit
            anchors.verticalCenter: parent.verticalCenter
            text: scaffold.title
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.unit
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: Theme.divider; color: Theme.border }
    }

    Item {
        id: bodyArea
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, scaffold.maxWidth)

        Loader {
            objectName: "settingsBody"
            anchors.fill: parent
            active: scaffold.body !== null
            sourceComponent: scaffold.body
        }
        Flickable {
            id: list
            objectName: "settingsList"
            anchors.fill: parent
            visible: scaffold.body === null
            enabled: visible
            contentWidth: width
            contentHeight: column.height + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: column
                x: 20
                y: 20
                width: list.width - 40
                spacing: 0
            }
        }
    }
}
