import QtQuick
import QtQuick.Controls
import Tolvane

// The tree's pest history: its open reports (each with "治疗"), the number of resolved ones, and
// the pests its species is most susceptible to. "记录" opens the report sheet.
OrchardCard {
    id: card
    objectName: "pestArchiveCard"
    property string treeId: ""

    PestArchiveCardModel {
        id: archive
        context: OrchardContext
        treeId: card.treeId
        onOpenTreatment: location => Shell.router.push(location)
    }
    PestLevel { id: level }

    Column {
        width: parent.width
        spacing: 8
        Item {
            width: parent.width
            height: recordButton.height
            Text { anchors.verticalCenter: parent.verticalCenter; text: "🐛 病虫害档案"; font.pixelSize: 15; font.bold: true; color: Theme.text }
            Button {
                id: recordButton
                objectName: "pestRecordButton"
                anchors.right: parent.right
                text: "＋ 记录"
                font.pixelSize: 12
                onClicked: reportSheet.show(card.treeId)
            }
        }
        Text { text: "我的这棵树"; font.pixelSize: 12; font.bold: true; color: OrchardTheme.grey }
        Text {
            objectName: "pestArchiveHealthy"
            visible: archive.openReports.count === 0 && archive.resolvedCount === 0
            text: "目前没有病虫害记录，健康 🌱"
            font.pixelSize: 12
            color: OrchardTheme.grey
        }
        Repeater {
            model: archive.openReports
            Item {
                id: reportRow
                required property var model
                objectName: "pestReportRow"
                width: parent.width
                height: 44
                Text { id: rowEmoji; anchors.verticalCenter: parent.verticalCenter; text: reportRow.model.emoji; font.pixelSize: 20 }
                Column {
                    x: 32
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 32 - treatButton.width - 8
                    Text { objectName: "pestReportName"; width: parent.width; text: reportRow.model.name; elide: Text.ElideRight; font.pixelSize: 14; color: Theme.text }
                    Text { objectName: "pestReportDetail"; text: reportRow.model.detail; font.pixelSize: 11; color: OrchardTheme.grey }
                }
                Button {
                    id: treatButton
                    objectName: "pestTreatButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "治疗"
                    font.pixelSize: 12
                    onClicked: archive.treat(reportRow.model.reportId)
                }
            }
        }
        Text {
            objectName: "pestResolvedLine"
            visible: archive.resolvedCount > 0
            text: "历史 · " + archive.resolvedCount + " 条已解决"
            font.pixelSize: 11
            color: OrchardTheme.lightGrey
        }
        Text { objectName: "pestRisksLabel"; text: archive.treeLabel + " 常见病虫害"; font.pixelSize: 12; font.bold: true; color: OrchardTheme.grey }
        Text {
            objectName: "pestRisksMuted"
            visible: archive.risksState !== "ready" && archive.risksState !== "loading"
            width: parent.width
            wrapMode: Text.Wrap
            text: archive.risksState === "noSpecies" ? "请先选择种以查看该植物的常见病虫害"
                : archive.risksState === "error" ? "加载失败: " + archive.risksError : "暂无相关记录"
            font.pixelSize: 12
            color: OrchardTheme.grey
        }
        BusyIndicator { width: 20; height: 20; running: archive.risksState === "loading"; visible: running }
        Repeater {
            model: archive.risks
            Item {
                required property var model
                id: riskRow
                objectName: "pestRiskRow"
                readonly property int susceptibility: riskRow.model.susceptibility
                width: parent.width
                height: 28
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Text { text: riskRow.model.emoji; font.pixelSize: 16 }
                    Text { objectName: "pestRiskName"; anchors.verticalCenter: parent.verticalCenter; text: riskRow.model.name; font.pixelSize: 13; color: Theme.text }
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 1
                        Repeater {
                            model: 5
                            Text {
                                text: index < riskRow.susceptibility ? "▲" : "△"
                                font.pixelSize: 11
                                color: index < riskRow.susceptibility ? level.color(riskRow.susceptibility) : OrchardTheme.lightGrey
                            }
                        }
                    }
                }
                Text {
                    objectName: "pestRiskSeason"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: riskRow.model.season.length > 0
                    text: riskRow.model.season
                    font.pixelSize: 11
                    color: OrchardTheme.grey
                }
            }
        }
    }

    PestReportSheet { id: reportSheet }
}
