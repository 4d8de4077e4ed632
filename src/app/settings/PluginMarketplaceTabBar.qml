import QtQuick
import QtQuick.Controls
import Tolvane

// The marketplaces as chips (the selected one marked), the presets not added yet, the "+"
// button, and at the right end the menu of the selected marketplace: refresh, its start-up
// auto-update (only when known) and removal.
Item {
    id: bar
    objectName: "pluginMarketplaceTabBar"
    /// {name, selected} per marketplace; {label, input, adding} per preset.
    property var marketplaces: []
    property var presets: []
    property bool hasSelection: false
    /// true, false, or undefined when not known.
    property var autoUpdate: undefined
    signal selectRequested(string name)
    signal addRequested()
    signal presetRequested(string input)
    signal refreshRequested()
    signal removeRequested()
    signal autoUpdateRequested(bool value)
    width: parent ? parent.width : implicitWidth
    height: 48

    component Chip: Rectangle {
        id: chip
        property string label: ""
        property bool selected: false
        property bool busy: false
        property string lead: ""
        signal clicked()
        height: 32
        width: chipRow.implicitWidth + 24
        radius: 16
        color: selected ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.15) : Theme.card
        border.width: 1
        border.color: selected ? Theme.primary : Theme.border
        opacity: busy ? 0.6 : 1
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 4
            BusyIndicator { visible: chip.busy; running: visible; width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter }
            Text { visible: !chip.busy && chip.lead.length > 0; text: chip.lead; font.pixelSize: 13; color: Theme.secondaryText }
            Text {
                textFormat: Text.PlainText
                text: chip.label
                font.pixelSize: 13
                font.weight: chip.selected ? Font.DemiBold : Font.Normal
                color: Theme.text
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: !chip.busy
            cursorShape: Qt.PointingHandCursor
            onClicked: chip.clicked()
        }
    }

    Flickable {
        id: strip
        objectName: "marketplaceStrip"
        anchors.left: parent.left
        anchors.right: addButton.left
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        height: 36
        contentWidth: chips.implicitWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // A mouse wheel scrolls the strip sideways, so chips past the right edge can be reached
        // without dragging.
        WheelHandler {
            onWheel: event => {
                const step = event.angleDelta.x !== 0 ? event.angleDelta.x : event.angleDelta.y
                const end = Math.max(0, strip.contentWidth - strip.width)
                strip.contentX = Math.max(0, Math.min(end, strip.contentX - step / 2))
            }
        }
        Row {
            id: chips
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            Repeater {
                model: bar.marketplaces
                Chip {
                    required property var model
                    objectName: "marketplaceChip_" + model.name
                    label: model.name
                    selected: model.selected
                    onClicked: bar.selectRequested(model.name)
                }
            }
            Repeater {
                model: bar.presets
                Chip {
                    required property var modelData
                    required property int index
                    objectName: "marketplacePreset_" + index
                    label: modelData.label
                    lead: "+"
                    busy: modelData.adding
                    onClicked: bar.presetRequested(modelData.input)
                }
            }
        }
    }
    // Where the strip runs on past an edge its chips fade out there, so that a chip that does
    // not fit reads as scrolled away, not as cut off under the buttons beside it.
    component EdgeFade: Rectangle {
        property bool leading: false
        width: 28
        height: strip.height
        anchors.verticalCenter: strip.verticalCenter
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: leading ? Theme.page : Theme.transparent }
            GradientStop { position: 1; color: leading ? Theme.transparent : Theme.page }
        }
    }
    EdgeFade {
        objectName: "marketplaceStripFadeStart"
        leading: true
        anchors.left: strip.left
        visible: strip.contentX > 0.5
    }
    EdgeFade {
        objectName: "marketplaceStripFadeEnd"
        anchors.right: strip.right
        visible: strip.contentX + strip.width < strip.contentWidth - 0.5
    }
    // Outside the scrolling strip, so that it stays in reach however many chips there are.
    AppToolButton {
        id: addButton
        objectName: "addMarketplaceButton"
        anchors.right: moreButton.left
        anchors.verticalCenter: parent.verticalCenter
        text: SettingsContext.glyph("add")
        font.pixelSize: 18
        height: 32
        onClicked: bar.addRequested()
    }
    AppToolButton {
        id: moreButton
        objectName: "marketplaceMore"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: SettingsContext.glyph("more")
        onClicked: moreMenu.open()
        AppMenu {
            id: moreMenu
            y: parent.height
            ContextMenuItem {
                objectName: "marketplaceMenu_refresh"
                text: "刷新市场"
                onTriggered: if (bar.hasSelection) bar.refreshRequested()
            }
            ContextMenuItem {
                objectName: "marketplaceMenu_autoupdate"
                text: "启动时自动更新"
                visible: bar.autoUpdate === true || bar.autoUpdate === false
                height: visible ? 26 : 0
                selected: bar.autoUpdate === true
                onTriggered: if (bar.hasSelection) bar.autoUpdateRequested(!bar.autoUpdate)
            }
            ContextMenuItem {
                objectName: "marketplaceMenu_remove"
                text: "移除市场"
                textColor: Theme.error
                onTriggered: if (bar.hasSelection) bar.removeRequested()
            }
        }
    }
}
