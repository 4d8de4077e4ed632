import QtQuick
import QtQuick.Controls
import Tolvane

// The work environment deployment page: status, progress, the primary action, the components
// by group, the folder and the log; everything read from the manager's view model.
SettingsScaffold {
    id: page
    objectName: "workEnvironmentDeploymentPage"
    title: "工作环境部署"
    maxWidth: 720
    fallbackRoute: "/"
    leaveAction: function() { deployment.leave() }

    WorkEnvironmentDeploymentPageModel {
        id: deployment
        context: SettingsContext
        onPromptRequested: prompt.open()
    }
    WorkEnvironmentDeploymentPrompt {
        id: prompt
        onFinished: install => deployment.promptAnswered(install)
    }
    Component.onCompleted: Qt.callLater(deployment.opened)

    readonly property color toneColor: deployment.tone === "green" ? Theme.strongGreen
                                       : deployment.tone === "amber" ? Theme.warning
                                       : deployment.tone === "red" ? Theme.error : Theme.mutedText

    Column {
        width: parent.width
        spacing: 12
        Item { width: 1; height: 8 }
        Rectangle {
            objectName: "workEnvironmentStatusIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56; height: 56; radius: 28
            color: "transparent"
            border.width: 3
            border.color: page.toneColor
            Text {
                anchors.centerIn: parent
                text: deployment.stage === "notInstalled" ? "↓" : deployment.stage === "installing" ? "⇣"
                      : (deployment.stage === "done" || deployment.stage === "ready") ? "✓" : "!"
                font.pixelSize: 28
                font.weight: Font.Bold
                color: page.toneColor
            }
        }
        Text {
            objectName: "workEnvironmentTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: deployment.title
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
            color: Theme.text
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "workEnvironmentSubtitle"
            visible: text.length > 0
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: deployment.subtitle
            font.pixelSize: 12
            lineHeight: 1.4
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        Column {
            visible: deployment.stage === "installing"
            width: parent.width
            spacing: 6
            ProgressBar {
                objectName: "workEnvironmentProgress"
                width: parent.width
                from: 0; to: 1
                indeterminate: deployment.progress < 0
                value: Math.max(0, deployment.progress)
            }
            Text {
                objectName: "workEnvironmentProgressText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: deployment.progressText
                font.pixelSize: 12
                color: Theme.secondaryText
            }
        }
        FilledButton {
            objectName: "workEnvironmentPrimary"
            visible: deployment.primaryLabel.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            text: deployment.primaryLabel
            enabled: deployment.primaryEnabled
            onClicked: deployment.primary()
        }
        Text {
            objectName: "workEnvironmentDetailsLink"
            visible: deployment.stage !== "notInstalled"
            anchors.horizontalCenter: parent.horizontalCenter
            text: deployment.detailsShown ? "收起详情" : "查看详情"
            font.pixelSize: 12
            color: Theme.link
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: deployment.toggleDetails() }
        }
        Column {
            objectName: "workEnvironmentDetails"
            visible: deployment.detailsShown && deployment.stage !== "notInstalled"
            width: parent.width
            spacing: 10
            Repeater {
                model: deployment.groups
                delegate: Column {
                    id: componentGroup
                    required property var model
                    width: parent ? parent.width : 0
                    spacing: 4
                    Text {
                        text: componentGroup.model.heading
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Theme.secondaryText
                    }
                    Repeater {
                        model: componentGroup.model.rows
                        delegate: Item {
                            width: parent ? parent.width : 0
                            height: 22
                            Item {
                                id: mark
                                width: 16; height: 16
                                anchors.verticalCenter: parent.verticalCenter
                                Rectangle {
                                    visible: modelData.state === "pending"
                                    anchors.centerIn: parent
                                    width: 10; height: 10; radius: 5
                                    color: "transparent"; border.color: Theme.border; border.width: 1
                                }
                                SpinnerGlyph {
                                    visible: modelData.state === "active"
                                    anchors.centerIn: parent
                                    size: 12
                                }
                                Text {
                                    visible: modelData.state === "ready" || modelData.state === "failed" || modelData.state === "missing"
                                    anchors.centerIn: parent
                                    text: modelData.state === "ready" ? "✓" : modelData.state === "failed" ? "✕" : "—"
                                    font.pixelSize: 12
                                    color: modelData.state === "ready" ? Theme.strongGreen
                                           : modelData.state === "failed" ? Theme.error : Theme.mutedText
                                }
                            }
                            Text {
                                anchors.left: mark.right
                                anchors.leftMargin: 6
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.label
                                font.pixelSize: 12
                                color: (modelData.state === "pending" || modelData.state === "missing") ? Theme.mutedText : Theme.text
                            }
                            Text {
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width * 0.6
                                horizontalAlignment: Text.AlignRight
                                elide: Text.ElideRight
                                text: modelData.trailing
                                font.pixelSize: 11
                                color: modelData.state === "failed" ? Theme.error : Theme.mutedText
                            }
                        }
                    }
                }
            }
            Rectangle { width: parent.width; height: Theme.divider; color: Theme.border }
            Row {
                visible: deployment.root.length > 0
                width: parent.width
                spacing: 8
                TextEdit {
                    objectName: "workEnvironmentRoot"
                    width: parent.width - copyButton.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    readOnly: true
                    selectByMouse: true
                    text: deployment.root
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: Theme.text
                    wrapMode: TextEdit.WrapAnywhere
                }
                AppToolButton {
                    id: copyButton
                    objectName: "workEnvironmentCopy"
                    text: deployment.copied ? "✓" : "⧉"
                    onClicked: deployment.copyPath()
                }
            }
            Row {
                spacing: 16
                Text {
                    objectName: "workEnvironmentOpen"
                    text: "打开目录"
                    font.pixelSize: 12
                    color: deployment.root.length > 0 ? Theme.link : Theme.mutedText
                    MouseArea { anchors.fill: parent; enabled: deployment.root.length > 0; onClicked: deployment.openDirectory() }
                }
                Text {
                    objectName: "workEnvironmentRecheck"
                    readonly property bool usable: !deployment.refreshing && !deployment.deploying
                    text: deployment.refreshing ? "正在检查…" : "重新检查"
                    font.pixelSize: 12
                    color: usable ? Theme.link : Theme.mutedText
                    MouseArea { anchors.fill: parent; enabled: parent.usable; onClicked: deployment.refresh(true) }
                }
                Text {
                    objectName: "workEnvironmentLogLink"
                    visible: deployment.logCount > 0
                    text: deployment.logShown ? "收起日志" : "查看日志 · " + deployment.logCount + " 行"
                    font.pixelSize: 12
                    color: Theme.link
                    MouseArea { anchors.fill: parent; onClicked: deployment.toggleLog() }
                }
            }
            Rectangle {
                visible: deployment.logShown && deployment.logCount > 0
                width: parent.width
                height: 200
                radius: 6
                color: Theme.surface
                border.color: Theme.border
                Flickable {
                    id: logView
                    anchors.fill: parent
                    anchors.margins: 8
                    clip: true
                    contentHeight: logText.paintedHeight
                    onContentHeightChanged: contentY = Math.max(0, contentHeight - height)
                    TextEdit {
                        id: logText
                        objectName: "workEnvironmentLog"
                        width: logView.width
                        readOnly: true
                        selectByMouse: true
                        text: deployment.logText
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: Theme.text
                        wrapMode: TextEdit.WrapAnywhere
                    }
                }
            }
        }
    }
}
