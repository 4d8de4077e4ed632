import QtQuick
import QtQuick.Controls
import Tolvane

// The file editor host's view: the one shared code editor for every file tab, the banners for
// files changed on disk, and in place of the editor what cannot be edited. The editor stays
// alive underneath a message, so its documents, undo histories and actions survive.
Item {
    id: hostView
    objectName: "fileEditorHost"
    readonly property alias host: host
    readonly property alias editor: editor

    CcFileEditorHost { id: host }

    Rectangle {
        id: banner
        objectName: "editorBanner"
        visible: host.shown === "editor" && host.banner !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: visible ? 30 : 0
        color: host.banner === "conflict" ? Theme.amber : Theme.highestContainer
        Row {
            anchors.fill: parent
            anchors.leftMargin: 10
            spacing: 8
            Text {
                anchors.verticalCenter: parent.verticalCenter
                font.family: "codicon"
                font.pixelSize: 14
                color: Theme.text
                text: CodingWorkspace.codicon(host.banner === "conflict" ? "warning" : "info")
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: 12
                color: Theme.text
                text: host.banner === "conflict"
                      ? "File was modified on disk since last read. Save blocked to avoid data loss."
                      : "This file has been changed externally. Unsaved changes may be overwritten."
            }
            BannerButton {
                objectName: host.banner === "conflict" ? "reloadFromDiskButton" : "reloadButton"
                label: host.banner === "conflict" ? "Reload from Disk" : "Reload"
                onTapped: host.reloadFromDisk()
            }
            BannerButton {
                objectName: "ignoreButton"
                visible: host.banner === "external"
                label: "Ignore"
                onTapped: host.ignoreExternalChange()
            }
        }
    }

    ThemedMonacoEditor {
        id: editor
        objectName: "cc_monaco_shared"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: banner.bottom
        anchors.bottom: parent.bottom
        visible: host.shown === "editor"
        enabled: visible
        onReady: controller => host.editorReady(controller)
    }

    Column {
        objectName: "editorMessage"
        visible: host.shown !== "editor"
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 520)
        spacing: 10
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            font.family: "codicon"
            font.pixelSize: 40
            color: host.shown === "missing" ? Theme.amber : host.shown === "error" ? Theme.error : Theme.mutedText
            text: CodingWorkspace.codicon(host.shown === "missing" ? "debug-disconnect"
                                          : host.shown === "error" ? "error"
                                          : host.shown === "tooLarge" ? "warning" : "file")
        }
        Text {
            objectName: "editorMessageText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: Theme.text
            text: host.shown === "tooLarge" ? "File is too large (>1 MB) to open in editor"
                : host.shown === "binary" ? "File appears to be binary and cannot be opened in the editor"
                : host.message
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
            visible: text !== ""
            text: host.shown === "missing" ? "The file will be restored when re-created on disk."
                : (host.shown === "tooLarge" || host.shown === "binary") ? host.filePath : ""
        }
        Button {
            objectName: "openAnywayButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: host.shown === "tooLarge" || host.shown === "binary"
            text: "Open Anyway"
            flat: true
            onClicked: host.openAnyway()
        }
    }
}
