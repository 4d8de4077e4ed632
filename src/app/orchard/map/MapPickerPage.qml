import QtQuick
import QtQuick.Controls
import QtWebEngine
import QtWebChannel
import Tolvane

// A full-window page over everything: the user drags the map under a fixed pin and confirms its
// centre with "完成". `show(hasInitial, lat, lon, label)` opens it; it answers with `picked` or,
// when left through its close control or Escape, with `dismissed`.
Popup {
    id: page
    objectName: "mapPickerPage"
    property string label: ""
    property bool answered: false
    signal picked(real lat, real lon)
    signal dismissed()

    parent: Overlay.overlay
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    function show(hasInitial, lat, lon, label) {
        page.label = label || ""
        answered = false
        picker.start(hasInitial, lat, lon)
        open()
    }
    function confirm() {
        answered = true
        page.picked(picker.centreLat, picker.centreLon)
        close()
    }
    onClosed: {
        picker.markClosed()
        if (!answered) page.dismissed()
    }

    MapPickerModel {
        id: picker
        WebChannel.id: "bridge"
    }
    WebChannel { id: channel; registeredObjects: [picker] }
    WebEngineProfile {
        id: mapProfile
        offTheRecord: true
        Component.onCompleted: picker.attachProfile(mapProfile)
    }

    background: Rectangle { color: Theme.page }

    contentItem: Item {
        BusyIndicator {
            anchors.centerIn: parent
            running: picker.loading
            visible: running
        }
        Item {
            anchors.fill: parent
            visible: !picker.loading

            Rectangle {
                id: bar
                width: parent.width
                height: Theme.topBarHeight
                color: Theme.page
                z: 2
                AppToolButton {
                    objectName: "mapPickerClose"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "✕"
                    onClicked: page.close()
                }
                Text {
                    anchors.centerIn: parent
                    text: "选择位置"
                    font.pixelSize: Theme.titleSize
                    color: Theme.text
                }
                AppToolButton {
                    objectName: "mapPickerDone"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: "完成"
                    font.pixelSize: 15
                    onClicked: page.confirm()
                }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: Theme.divider; color: Theme.border }
            }
            Loader {
                id: mapLoader
                anchors.top: bar.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                // The map starts once the centre is known, at that centre.
                active: page.opened && !picker.loading
                sourceComponent: WebEngineView {
                    objectName: "mapWebView"
                    profile: mapProfile
                    webChannel: channel
                    url: "qrc:/map_picker/page.html"
                }
            }
            // The pin over the map's middle; pointer input goes through to the map.
            Column {
                objectName: "mapPin"
                x: mapLoader.x + mapLoader.width / 2 - width / 2
                y: mapLoader.y + mapLoader.height / 2 - height + 3
                enabled: false
                spacing: 0
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📍"; font.pixelSize: 36 }
                Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 6; height: 6; radius: 3; color: OrchardTheme.red }
            }
            Rectangle {
                id: card
                objectName: "mapCentreCard"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                height: cardColumn.implicitHeight + 24
                radius: 12
                color: OrchardTheme.white
                border.width: 1
                border.color: OrchardTheme.line
                Column {
                    id: cardColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 6
                    Text {
                        objectName: "mapLastLabel"
                        width: parent.width
                        visible: page.label.length > 0
                        text: "上次：" + page.label
                        elide: Text.ElideRight
                        color: OrchardTheme.grey
                        font.pixelSize: 13
                    }
                    Item {
                        width: parent.width
                        height: centreText.implicitHeight
                        Row {
                            spacing: 8
                            Text { text: "⌖"; font.pixelSize: 16; color: OrchardTheme.green }
                            Text {
                                id: centreText
                                objectName: "mapCentreText"
                                text: picker.centreText
                                font.pixelSize: 14
                                color: Theme.text
                            }
                        }
                        Text {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "拖动地图选择位置"
                            color: OrchardTheme.lightGrey
                            font.pixelSize: 12
                        }
                    }
                }
            }
            RoundButton {
                objectName: "mapMyLocation"
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.bottom: card.top
                anchors.bottomMargin: 12
                text: "◎"
                font.pixelSize: 18
                ToolTip.visible: hovered
                ToolTip.text: "我的位置"
                onClicked: picker.recenterOnGps()
            }
        }
    }
}
