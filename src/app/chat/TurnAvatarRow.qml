import QtQuick

// Opens an assistant turn: the avatar aligned left, 4 px above and 2 px below.
Item {
    id: row
    property string personaId: ""
    property var personas: []
    implicitHeight: avatar.implicitHeight + 6
    AssistantAvatar {
        id: avatar
        y: 4
        personaId: row.personaId
        personas: row.personas
    }
}
