import QtQuick
import Tolvane

// The assistant's mark at the start of a turn: the persona's icon in green, a machine mark for an
// unknown persona.
Item {
    id: avatar
    property string personaId: ""
    // The host's personas: [{ id, name, icon }].
    property var personas: []
    readonly property var persona: {
        const id = personaId || "general"
        for (let i = 0; i < personas.length; ++i) if (personas[i].id === id) return personas[i]
        return null
    }
    implicitWidth: 36
    implicitHeight: 36
    Text {
        objectName: "avatarIcon"
        anchors.centerIn: parent
        // Persona icons are names in the Material icon font; the fallback mark is a plain glyph.
        text: avatar.persona && avatar.persona.icon ? avatar.persona.icon : "⚙"
        font.family: avatar.persona && avatar.persona.icon ? Theme.iconFont : Qt.application.font.family
        font.pixelSize: 20
        color: Theme.link
    }
}
