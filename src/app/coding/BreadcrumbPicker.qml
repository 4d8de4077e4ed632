import QtQuick
import QtQuick.Controls
import Tolvane

// The floating list below a breadcrumb segment. It covers the whole window with an invisible
// barrier: a press anywhere outside the panel closes it (nothing else on this platform reports
// presses outside the window's items).
Item {
    id: picker
    objectName: "breadcrumbPicker"
    parent: Overlay.overlay
    anchors.fill: parent
    z: 1000
    property var geometry: ({ left: 0, width: 240, top: 0, maxHeight: 300, arrowX: 0 })
    property alias model: rows
    signal closeRequested()
    signal navigateRequested(int step)
    signal fileChosen(string path)

    BreadcrumbPickerModel {
        id: rows
        onCloseRequested: picker.closeRequested()
        onNavigateRequested: step => picker.navigateRequested(step)
        onFileChosen: path => picker.fileChosen(path)
        onEnsureVisible: row => {
            const top = row * 22
            if (top < list.contentY) list.contentY = top
            else if (top + 22 > list.contentY + list.height) list.contentY = top + 22 - list.height
        }
    }

    MouseArea {
        objectName: "breadcrumbPickerBarrier"
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: picker.closeRequested()
    }

    readonly property real panelHeight: !rows.loaded ? 26
        : Math.min(Math.max(0, geometry.maxHeight - 16), Math.max(26, rows.count * 22 + 4))

    FocusScope {
        id: column
        x: picker.geometry.left
        y: picker.geometry.top - 8
        width: picker.geometry.width
        height: 8 + picker.panelHeight
        focus: true
        Keys.onPressed: event => { event.accepted = rows.key(event.key, event.modifiers) }

        Canvas {
            objectName: "breadcrumbPickerArrow"
            x: picker.geometry.arrowX
            width: 16
            height: 8
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.beginPath()
                ctx.moveTo(0, 8); ctx.lineTo(8, 0); ctx.lineTo(16, 8); ctx.closePath()
                ctx.fillStyle = Theme.pickerFill
                ctx.fill()
                ctx.beginPath()
                ctx.moveTo(0, 8); ctx.lineTo(8, 0); ctx.lineTo(16, 8)
                ctx.strokeStyle = Theme.breadcrumbBorder
                ctx.lineWidth = 1
                ctx.stroke()
            }
        }
        Rectangle {
            objectName: "breadcrumbPickerPanel"
            y: 8
            width: parent.width
            height: picker.panelHeight
            color: Theme.card
            border.width: 1
            border.color: Theme.breadcrumbBorder
            radius: 3
            clip: true
            // Presses on the panel stay with it.
            MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
            ListView {
                id: list
                objectName: "breadcrumbPickerList"
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: 2
                model: rows.loaded ? rows : null
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollBar.vertical: ScrollBar {
                    policy: rows.count * 22 + 4 > picker.panelHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string path
                    required property string name
                    required property bool isDirectory
                    required property int depth
                    required property bool expanded
                    required property bool highlighted
                    required property string changeLetter
                    required property string changeColor
                    required property bool deleted
                    required property string iconGlyph
                    required property string iconColor
                    objectName: "pickerRow:" + name
                    width: ListView.view.width
                    height: 22
                    color: highlighted ? Theme.pickerHighlighted : hover.hovered ? Theme.pickerHovered : Theme.transparent
                    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                    TapHandler { onTapped: rows.tap(row.index) }
                    Row {
                        x: row.depth * 8 + 6
                        width: parent.width - x
                        height: parent.height
                        Item {
                            width: 16
                            height: parent.height
                            Text {
                                anchors.centerIn: parent
                                visible: row.isDirectory
                                text: CodingWorkspace.codicon("chevron-down")
                                font.family: "codicon"
                                font.pixelSize: 14
                                color: Theme.breadcrumbText
                                rotation: row.expanded ? 0 : -90
                            }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: row.iconGlyph
                            font.family: "seti"
                            font.pixelSize: 14
                            color: row.iconColor
                        }
                        Item { width: 6; height: 1 }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 16 - 14 - 6 - (letter.visible ? letter.width + 22 : 0)
                            text: row.name
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            color: row.changeColor
                            font.strikeout: row.deleted
                        }
                        Item { width: 8; height: 1; visible: letter.visible }
                        Text {
                            id: letter
                            anchors.verticalCenter: parent.verticalCenter
                            visible: row.changeLetter.length > 0
                            text: row.changeLetter
                            font.pixelSize: 12
                            color: row.changeColor
                        }
                    }
                }
                Component.onCompleted: Qt.callLater(() => {
                    const r = rows.focusedRow
                    if (r >= 0) contentY = Math.max(0, Math.min(r * 22 - (height - 22) / 2, contentHeight - height))
                })
            }
        }
    }
    Component.onCompleted: column.forceActiveFocus()
}
