import QtQuick
import QtQuick.Controls
import Tolvane

// The thin strip under the tab bar: where the active file lies, as segments each ending in a
// chevron. A click or Enter opens the picker of a segment's level; a segment can be dragged
// onto the conversation; the wheel scrolls the strip sideways; at the right end the switch
// between the editor types that can show the file.
Rectangle {
    id: bar
    objectName: "ccBreadcrumbsControl"
    implicitHeight: model_.shown ? 22 : 0
    visible: model_.shown
    color: Theme.card
    readonly property alias barModel: model_
    property int focusedIndex: -1
    property int pickerIndex: -1
    property int hoverIndex: -1
    property int pickerGeneration: 0
    property var picker: null
    property string pickerTabId: ""
    property string lastTabId: ""

    BreadcrumbsBarModel {
        id: model_
        onChanged: {
            if (!shown) {
                bar.lastTabId = ""
                Qt.callLater(bar.cleanUpPicker)
                return
            }
            if (bar.picker && activeTabId !== bar.pickerTabId) Qt.callLater(bar.cleanUpPicker)
            if (activeTabId !== bar.lastTabId) {
                bar.lastTabId = activeTabId
                row.followsEnd = true
                Qt.callLater(row.showEnd)
            }
        }
        onFocusRequested: select => Qt.callLater(() => bar.handleFocusRequest(select))
    }

    function closePicker() {
        const old = picker
        picker = null
        if (old) old.destroy()
    }
    function cleanUpPicker() {
        closePicker()
        pickerIndex = -1
        focusedIndex = -1
    }
    function segmentItem(index) { return segmentRepeater.itemAt(index) }
    function openPicker(index, pointerX) {
        const item = segmentItem(index)
        if (index < 0 || index >= model_.segments.length || !item) return
        closePicker()
        const token = ++pickerGeneration
        focusedIndex = index
        pickerIndex = index
        pickerTabId = model_.activeTabId
        const win = bar.Window.window
        const p = item.mapToItem(null, 0, 0)
        const g = model_.pickerGeometry(pointerX === undefined ? -1 : pointerX, p.x, p.y, item.width, item.height,
                                        win.width, win.height)
        const seg = model_.segments[index]
        const created = pickerComponent.createObject(bar, { geometry: g })
        created.model.load(seg.path, seg.kind, model_.roots)
        created.closeRequested.connect(() => {
            if (bar.picker === created) bar.picker = null
            created.destroy()
            if (token === bar.pickerGeneration) { bar.pickerIndex = -1; bar.focusedIndex = -1 }
        })
        created.fileChosen.connect(path => {
            created.closeRequested()
            model_.openFile(path)
        })
        created.navigateRequested.connect(step => Qt.callLater(() => {
            const next = index + step
            if (token === bar.pickerGeneration && next >= 0 && next < model_.segments.length) bar.openPicker(next)
        }))
        picker = created
    }
    function setFocused(index) {
        focusedIndex = index
        Qt.callLater(() => {
            const item = segmentItem(index)
            if (!item) return
            row.followsEnd = false
            row.contentX = Math.max(0, Math.min(item.x, row.contentWidth - row.width))
        })
    }
    function handleFocusRequest(select) {
        if (!model_.shown || model_.segments.length === 0) return
        segmentArea.forceActiveFocus()
        setFocused(model_.segments.length - 1)
        if (select) Qt.callLater(() => bar.openPicker(model_.segments.length - 1))
    }

    Component { id: pickerComponent; BreadcrumbPicker {} }

    FocusScope {
        id: segmentArea
        objectName: "breadcrumbSegments"
        anchors.left: parent.left
        anchors.right: switcher.left
        height: parent.height
        activeFocusOnTab: false
        onActiveFocusChanged: if (!activeFocus && !bar.picker && bar.focusedIndex >= 0) bar.focusedIndex = -1
        Keys.onPressed: event => {
            if (bar.focusedIndex < 0) return
            const last = model_.segments.length - 1
            const seg = model_.segments[bar.focusedIndex]
            switch (event.key) {
            case Qt.Key_Right: if (bar.focusedIndex < last) bar.setFocused(bar.focusedIndex + 1); break
            case Qt.Key_Left: if (bar.focusedIndex > 0) bar.setFocused(bar.focusedIndex - 1); break
            case Qt.Key_Return: case Qt.Key_Enter: case Qt.Key_Down: bar.openPicker(bar.focusedIndex); break
            case Qt.Key_Space:
                if (seg.kind === "file") model_.openFile(seg.path)
                else bar.openPicker(bar.focusedIndex)
                break
            case Qt.Key_Escape: bar.focusedIndex = -1; segmentArea.focus = false; break
            default: return
            }
            event.accepted = true
        }

        Flickable {
            id: row
            anchors.fill: parent
            interactive: false
            clip: true
            contentWidth: segmentRow.width + 8
            contentHeight: height
            // A new file's strip shows its end, the file's own name, until the user scrolls it:
            // its segments and the editor-type switch beside it (which narrows the strip) arrive
            // one after the other, and each change of a width would otherwise hide the name.
            property bool followsEnd: true
            function showEnd() { if (followsEnd) contentX = Math.max(0, contentWidth - width) }
            onContentWidthChanged: showEnd()
            onWidthChanged: showEnd()
            WheelHandler {
                onWheel: event => {
                    row.followsEnd = false
                    const step = event.angleDelta.x !== 0 ? -event.angleDelta.x : -event.angleDelta.y
                    row.contentX = Math.max(0, Math.min(row.contentX + step, Math.max(0, row.contentWidth - row.width)))
                }
            }
            Row {
                id: segmentRow
                x: 8
                height: parent.height
                Repeater {
                    id: segmentRepeater
                    model: model_.segments
                    delegate: Item {
                        id: segment
                        required property var modelData
                        required property int index
                        readonly property bool strong: bar.focusedIndex === index || bar.pickerIndex === index
                        readonly property color textColor: strong || bar.hoverIndex === index ? Theme.breadcrumbStrong : Theme.breadcrumbText
                        readonly property string path: modelData.path
                        objectName: "segment:" + modelData.label
                        width: content.width
                        height: 22
                        Row {
                            id: content
                            anchors.verticalCenter: parent.verticalCenter
                            Text {
                                visible: model_.icons && segment.modelData.kind !== "folder"
                                anchors.verticalCenter: parent.verticalCenter
                                text: segment.modelData.glyph
                                font.family: "seti"
                                font.pixelSize: 14
                                color: segment.modelData.color
                            }
                            Item { width: 4; height: 1; visible: model_.icons && segment.modelData.kind !== "folder" }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: segment.modelData.label
                                font.pixelSize: 12
                                font.underline: segment.strong
                                color: segment.textColor
                            }
                            Item { width: 2; height: 1 }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: CodingWorkspace.codicon("chevron-right")
                                font.family: "codicon"
                                font.pixelSize: 14
                                color: Theme.breadcrumbSeparator
                            }
                        }
                        // The card that follows the pointer while the segment is dragged.
                        Rectangle {
                            id: dragCard
                            property string path: segment.path
                            visible: Drag.active
                            width: dragLabel.width + 16
                            height: dragLabel.height + 6
                            radius: 4
                            color: Theme.card
                            border.width: 1
                            border.color: Theme.breadcrumbBorder
                            Drag.keys: ["tl-breadcrumb"]
                            Drag.active: mouse.drag.active
                            Drag.hotSpot.x: width / 2
                            Drag.hotSpot.y: height / 2
                            Text { id: dragLabel; x: 8; y: 3; text: segment.modelData.label; font.pixelSize: 12; color: Theme.text }
                        }
                        MouseArea {
                            id: mouse
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            drag.target: dragCard
                            drag.threshold: 6
                            onEntered: bar.hoverIndex = segment.index
                            onExited: if (bar.hoverIndex === segment.index) bar.hoverIndex = -1
                            onPressed: {
                                dragCard.parent = Overlay.overlay
                                const p = segment.mapToItem(Overlay.overlay, 0, 0)
                                dragCard.x = p.x
                                dragCard.y = p.y
                            }
                            onReleased: {
                                if (drag.active) dragCard.Drag.drop()
                                dragCard.parent = segment
                                dragCard.x = 0
                                dragCard.y = 0
                            }
                            onClicked: event => {
                                segmentArea.forceActiveFocus()
                                bar.openPicker(segment.index, segment.mapToItem(null, event.x, 0).x)
                            }
                        }
                    }
                }
            }
        }
    }

    // The editor types that can show the file; a right click offers to make one the default.
    Row {
        id: switcher
        objectName: "editorTypeSwitch"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        visible: model_.editorTypes.length > 0
        width: visible ? implicitWidth + 8 : 0
        leftPadding: 8
        Repeater {
            model: model_.editorTypes
            delegate: Rectangle {
                id: switchSegment
                required property var modelData
                objectName: "switch:" + modelData.label
                x: 2
                height: 18
                width: switchLabel.width + 16
                radius: 4
                color: modelData.selected ? Theme.breadcrumbSelected : switchHover.hovered ? Theme.breadcrumbHovered : Theme.transparent
                border.width: modelData.selected ? 1 : 0
                border.color: Theme.breadcrumbBorder
                Text {
                    id: switchLabel
                    anchors.centerIn: parent
                    text: switchSegment.modelData.label
                    font.pixelSize: 11
                    font.weight: switchSegment.modelData.selected ? Font.DemiBold : Font.Normal
                    color: switchSegment.modelData.selected || switchHover.hovered ? Theme.breadcrumbStrong : Theme.breadcrumbText
                }
                HoverHandler { id: switchHover; cursorShape: switchSegment.modelData.selected ? Qt.ArrowCursor : Qt.PointingHandCursor }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: event => {
                        if (event.button === Qt.RightButton) defaultMenu.openAt(mapToItem(bar, event.x, event.y))
                        else if (!switchSegment.modelData.selected) model_.reopen(switchSegment.modelData.id)
                    }
                }
            }
        }
    }

    AppMenu {
        id: defaultMenu
        objectName: "setDefaultEditorMenu"
        property var entries: []
        property string menuTitle: ""
        enter: null
        exit: null
        padding: 4
        function openAt(point) {
            const m = model_.defaultEditorMenu()
            if (!m.entries) return
            menuTitle = m.title
            entries = m.entries
            popup(bar, point.x, point.y)
        }
        ContextMenuItem { objectName: "defaultMenu:title"; text: defaultMenu.menuTitle; enabled: false }
        MenuSeparator { height: 16 }
        Instantiator {
            model: defaultMenu.entries
            delegate: ContextMenuItem {
                required property var modelData
                objectName: "defaultMenu:" + modelData.value
                text: modelData.label
                selected: modelData.selected
                onTriggered: model_.setDefault(modelData.value)
            }
            onObjectAdded: (index, object) => defaultMenu.insertItem(index + 2, object)
            onObjectRemoved: (index, object) => defaultMenu.removeItem(object)
        }
    }
}
