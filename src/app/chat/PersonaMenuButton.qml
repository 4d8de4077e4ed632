import QtQuick
import QtQuick.Controls
import Tolvane

// Picks the persona of the conversation about to start. The menu offers a current persona that
// was disabled since (first), then the general persona and every enabled one.
Rectangle {
    id: button
    objectName: "personaMenuButton"
    property string currentId: ""
    property var enabledIds: []
    // The host's personas in registration order: [{ id, name, icon, alwaysEnabled }].
    property var personas: []
    signal selected(string id)
    readonly property var current: {
        for (let i = 0; i < personas.length; ++i) if (personas[i].id === currentId) return personas[i]
        return null
    }
    implicitWidth: face.implicitWidth + 24
    implicitHeight: face.implicitHeight + 16
    radius: 16
    color: Theme.card
    border.width: 1
    border.color: Theme.border
    Row {
        id: face
        anchors.centerIn: parent
        spacing: 0
        Text { visible: !!button.current; text: button.current ? button.current.icon : ""; font.family: Theme.iconFont; font.pixelSize: 16; color: Theme.link }
        Item { visible: !!button.current; width: 8; height: 1 }
        Text {
            objectName: "personaName"
            text: button.current ? button.current.name : "选择专家"
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.text
        }
        Item { width: 6; height: 1 }
        Text { text: "⌄"; font.pixelSize: 16; color: Theme.mutedText }
    }
    // The menu is made the first time it opens, then kept: its rows are a good share of the
    // first screen's texts, and most starts never open it.
    property var madeMenu: null
    function openMenu() {
        if (!madeMenu) madeMenu = menuComponent.createObject(button)
        madeMenu.popup(0, button.height + 6)
    }
    TapHandler { onTapped: button.openMenu() }
    Component {
        id: menuComponent
        AppMenu {
            id: menu
            objectName: "personaMenu"
            background: Rectangle { implicitWidth: 220; radius: 16; color: Theme.card; border.color: Theme.border }
            MenuItem {
                enabled: false
                height: 28
                contentItem: Text { text: "切换专家"; font.pixelSize: 11; font.weight: Font.DemiBold; font.letterSpacing: 0.5; color: Theme.mutedText }
            }
            Instantiator {
                model: ChatViews.offeredPersonas(button.personas, button.currentId, button.enabledIds)
                delegate: MenuItem {
                    required property var modelData
                    objectName: "personaEntry_" + modelData.id
                    height: 40
                    contentItem: Row {
                        spacing: 8
                        Text { width: 16; text: modelData.current ? "✓" : "○"; font.pixelSize: 14; color: modelData.current ? Theme.link : Theme.mutedText }
                        Text { width: 16; text: modelData.icon || ""; font.family: Theme.iconFont; font.pixelSize: 16; color: modelData.current ? Theme.link : Theme.mutedText }
                        Text {
                            text: modelData.name || modelData.id
                            font.pixelSize: 13
                            font.weight: modelData.current ? Font.DemiBold : Font.Normal
                            elide: Text.ElideRight
                            color: Theme.text
                        }
                    }
                    onTriggered: button.selected(modelData.id)
                }
                onObjectAdded: (index, object) => menu.insertItem(index + 1, object)
                onObjectRemoved: (index, object) => menu.removeItem(object)
            }
        }
    }
}
