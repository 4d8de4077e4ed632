import QtQuick
import QtQuick.Controls
import Tolvane

// A switch row of the personas and domains pages: an icon, green while on, the title, a switch.
Item {
    id: row
    property string icon: ""
    property string title: ""
    property bool on: false
    property bool locked: false
    signal flipRequested(bool value)
    width: parent ? parent.width : implicitWidth
    height: 52
    Text {
        id: glyph
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        text: SettingsContext.glyph(row.icon) || "●"
        font.pixelSize: 18
        color: row.on ? Theme.settingsOn : Theme.settingsHint
    }
    Text {
        anchors.left: glyph.right
        anchors.leftMargin: 12
        anchors.right: toggle.left
        anchors.verticalCenter: parent.verticalCenter
        text: row.title
        font.pixelSize: Theme.bodySize
        color: Theme.text
        elide: Text.ElideRight
    }
    Switch {
        id: toggle
        objectName: "switch"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        checked: row.on
        enabled: !row.locked
        onToggled: {
            const wanted = checked
            checked = Qt.binding(() => row.on)  // the stored value decides
            row.flipRequested(wanted)
        }
    }
}
