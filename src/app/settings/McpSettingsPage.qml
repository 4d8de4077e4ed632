import QtQuick
import QtQuick.Controls
import Tolvane

// The MCP servers: the configured servers with their live status, the project servers that
// wait for approval, problems of plugin servers, opening the user's configuration file and
// adding a server.
SettingsScaffold {
    id: root
    objectName: "mcpSettingsPage"
    title: "MCP"
    maxWidth: 720
    fallbackRoute: "/settings"
    body: pageBody

    McpSettingsPageModel { id: mcp; context: SettingsContext }

    function showAddServerDialog() {
        const dialog = addDialogComponent.createObject(root)
        dialog.closed.connect(function() { dialog.destroy() })
        dialog.open()
        return dialog
    }
    function confirmDelete(name) {
        const dialog = deleteComponent.createObject(root, {
            "serverName": name, "title": mcp.deleteTitle(name), "question": mcp.deleteContent(name) })
        dialog.open()
        return dialog
    }

    Component {
        id: addDialogComponent
        McpAddServerDialog {}
    }
    Component {
        id: deleteComponent
        AppDialogShell {
            id: confirm
            objectName: "mcpDeleteDialog"
            property string serverName: ""
            property string question: ""
            dialogWidth: 400
            onClosed: destroy()
            Item { width: 1; height: 12 }
            Text {
                objectName: "mcpDeleteQuestion"
                width: parent.width
                text: confirm.question
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.text
            }
            actions: [
                DialogButton {
                    objectName: "mcpDeleteCancel"
                    text: "取消"
                    onClicked: confirm.finish()
                },
                DialogButton {
                    objectName: "mcpDeleteConfirm"
                    text: "删除"
                    filled: true
                    destructive: true
                    onClicked: {
                        confirm.finish()
                        mcp.removeServer(confirm.serverName)
                    }
                }
            ]
        }
    }

    Component {
        id: pageBody
        Item {
            Text {
                objectName: "mcpUnavailable"
                visible: !mcp.available
                anchors.fill: parent
                anchors.margins: 24
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                text: "MCP 仅支持桌面端（macOS / Windows / Linux）。\n移动端与 Web 已禁用。"
                color: Theme.text
            }
            BusyIndicator {
                objectName: "mcpLoading"
                anchors.centerIn: parent
                visible: mcp.available && mcp.configState === "loading"
                running: visible
            }
            Text {
                objectName: "mcpConfigError"
                visible: mcp.available && mcp.configState === "error"
                anchors.centerIn: parent
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "加载配置失败：" + mcp.configError
                color: Theme.error
            }
            Flickable {
                id: list
                objectName: "mcpServerList"
                visible: mcp.available && mcp.configState === "loaded"
                anchors.fill: parent
                contentWidth: width
                contentHeight: column.implicitHeight + 32
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Column {
                    id: column
                    x: 16
                    y: 16
                    width: list.width - 32

                    Rectangle {
                        objectName: "mcpActionBar"
                        width: parent.width
                        height: actions.implicitHeight + 32
                        radius: 12
                        color: Theme.lowestContainer
                        border.width: 1
                        border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.4)
                        // At the right end: the empty card points the user to the top right.
                        Row {
                            id: actions
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            y: 16
                            spacing: 8
                            FilledButton {
                                objectName: "mcpOpenConfigButton"
                                text: "▤  打开配置文件"
                                onClicked: mcp.openConfigFile()
                            }
                            FilledButton {
                                objectName: "mcpAddServerButton"
                                text: SettingsContext.glyph("add") + "  添加服务器"
                                onClicked: root.showAddServerDialog()
                            }
                        }
                    }
                    Item { width: 1; height: 20 }
                    Repeater {
                        model: mcp.pendingApprovals
                        McpPendingApprovalTile {
                            required property string modelData
                            name: modelData
                            onApproved: mcp.approve(modelData)
                            onDenied: mcp.deny(modelData)
                        }
                    }
                    McpPluginErrorsTile {
                        visible: mcp.pluginErrors.length > 0
                        errors: mcp.pluginErrors
                    }
                    Item {
                        width: parent.width
                        height: caption.implicitHeight + 12
                        Text {
                            id: caption
                            y: 4
                            text: "服务器"
                            font.pixelSize: 11
                            font.weight: Font.Bold
                            font.letterSpacing: 1.2
                            color: Theme.mutedText
                        }
                        Text {
                            objectName: "mcpServerCount"
                            y: 4
                            anchors.right: parent.right
                            text: mcp.servers.count + " 个"
                            font.pixelSize: 11
                            color: Theme.mutedText
                        }
                    }
                    Repeater {
                        model: mcp.servers
                        McpServerCard {
                            page: mcp
                            onDeleteRequested: (name) => root.confirmDelete(name)
                        }
                    }
                    McpEmptyCard {
                        visible: mcp.servers.count === 0
                    }
                }
            }
        }
    }
}
