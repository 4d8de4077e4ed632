import QtQuick
import QtQuick.Controls
import Tolvane

// One community treatment for one open report of a tree: its agents, steps, frequency and
// cautions, and "采用这份方案", which links it to the report and closes the page.
PageFrame {
    id: page
    objectName: "pestTreatmentDetailPage"
    title: "治疗方案"
    property string treatmentId: ""
    property string reportId: ""
    property string treeId: ""

    PestTreatmentDetailModel {
        id: detail
        context: OrchardContext
        treatmentId: page.treatmentId
        reportId: page.reportId
        treeId: page.treeId
        onAdopted: Shell.router.back()
    }
    readonly property var t: detail.treatment

    BusyIndicator { anchors.centerIn: parent; running: detail.state === "loading"; visible: running }
    Text {
        objectName: "treatmentError"
        anchors.centerIn: parent
        visible: detail.state === "error"
        text: detail.errorText
        color: OrchardTheme.red
    }
    Text {
        objectName: "treatmentMissing"
        anchors.centerIn: parent
        visible: detail.state === "missing"
        text: "方案不存在"
        color: Theme.secondaryText
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        visible: detail.state === "ready"
        contentHeight: sections.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: sections
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 16

            Column {
                width: parent.width
                spacing: 6
                Text { text: page.t.coverEmoji || ""; font.pixelSize: 44 }
                Text { objectName: "treatmentTitle"; width: parent.width; wrapMode: Text.Wrap; text: page.t.title || ""; font.pixelSize: 20; font.bold: true; color: Theme.text }
                Text { visible: !!page.t.description; width: parent.width; wrapMode: Text.Wrap; text: page.t.description || ""; font.pixelSize: 13; color: OrchardTheme.grey }
            }
            Flow {
                width: parent.width
                spacing: 6
                Repeater {
                    model: page.t.tags || []
                    Rectangle {
                        objectName: "treatmentTag"
                        property string text: modelData
                        width: tagText.implicitWidth + 16
                        height: 24
                        radius: 12
                        color: OrchardTheme.chipFill
                        Text { id: tagText; anchors.centerIn: parent; text: modelData; font.pixelSize: 11; color: OrchardTheme.grey }
                    }
                }
            }
            OrchardCard {
                objectName: "agentsSection"
                visible: (page.t.agents || []).length > 0
                title: "用药 / 生物 / 物理制剂"
                Repeater {
                    model: page.t.agents || []
                    Column {
                        width: parent.width
                        spacing: 2
                        bottomPadding: 8
                        Row {
                            spacing: 6
                            Text { text: modelData.name; font.pixelSize: 14; font.bold: true; color: Theme.text }
                            Rectangle {
                                objectName: "agentType"
                                property string text: modelData.typeLabel
                                anchors.verticalCenter: parent.verticalCenter
                                width: typeText.implicitWidth + 10; height: 18; radius: 9; color: OrchardTheme.chipFill
                                Text { id: typeText; anchors.centerIn: parent; text: modelData.typeLabel; font.pixelSize: 10; color: OrchardTheme.grey }
                            }
                        }
                        Text { visible: modelData.dose.length > 0; text: modelData.dose; font.pixelSize: 12; color: Theme.text }
                        Text { visible: modelData.safety.length > 0; text: modelData.safety; font.pixelSize: 12; color: OrchardTheme.amber }
                        Text { visible: modelData.notes.length > 0; width: parent.width; wrapMode: Text.Wrap; text: modelData.notes; font.pixelSize: 12; color: OrchardTheme.grey }
                    }
                }
            }
            OrchardCard {
                objectName: "stepsSection"
                visible: (page.t.steps || []).length > 0
                title: "操作步骤"
                Repeater {
                    model: page.t.steps || []
                    Text { objectName: "treatmentStep"; width: parent.width; wrapMode: Text.Wrap; text: modelData; font.pixelSize: 13; color: Theme.text; bottomPadding: 4 }
                }
            }
            OrchardCard {
                objectName: "frequencySection"
                visible: !!page.t.hasFrequency
                title: "频次"
                Row {
                    visible: (page.t.initial || "").length > 0
                    Text { width: 60; text: "首次"; font.pixelSize: 13; color: OrchardTheme.grey }
                    Text { text: page.t.initial || ""; font.pixelSize: 13; color: Theme.text }
                }
                Row {
                    visible: (page.t.followUp || "").length > 0
                    Text { width: 60; text: "复施"; font.pixelSize: 13; color: OrchardTheme.grey }
                    Text { text: page.t.followUp || ""; font.pixelSize: 13; color: Theme.text }
                }
            }
            OrchardCard {
                objectName: "cautionsSection"
                visible: (page.t.cautions || []).length > 0
                title: "注意事项"
                Repeater {
                    model: page.t.cautions || []
                    Text { width: parent.width; wrapMode: Text.Wrap; text: "⚠️ " + modelData; font.pixelSize: 13; color: OrchardTheme.red; bottomPadding: 4 }
                }
            }
            Button {
                objectName: "adoptTreatment"
                width: parent.width
                text: "🛡 采用这份方案"
                onClicked: detail.adopt()
            }
        }
    }
}
