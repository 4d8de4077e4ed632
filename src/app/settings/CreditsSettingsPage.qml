import QtQuick
import QtQuick.Controls
import Tolvane

// The credits page: the balance summary and the billing ledger, newest first, 50 rows a page.
SettingsScaffold {
    id: page
    objectName: "creditsSettingsPage"
    title: "积分与消费"
    maxWidth: 720
    fallbackRoute: "/settings"
    actions: [
        AppToolButton {
            objectName: "creditsRefreshButton"
            text: SettingsContext.glyph("refresh")
            font.pixelSize: 18
            onClicked: credits.refresh()
        }
    ]

    CreditsSettingsPageModel { id: credits; context: SettingsContext }
    function statusColor(status) {
        if (status === "empty") return Theme.error
        if (status === "low") return Theme.amber
        if (status === "ok") return Theme.strongGreen
        return Theme.mutedText
    }

    // The summary.
    Rectangle {
        objectName: "creditsSummary"
        width: parent.width
        height: summary.implicitHeight + 40
        radius: 12
        color: Theme.transparent
        border.width: 1
        border.color: Theme.border
        Column {
            id: summary
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 6
            Row {
                spacing: 8
                Text { text: SettingsContext.glyph("coin"); font.pixelSize: 20; color: page.statusColor(credits.status) }
                Text { text: "当前余额"; font.pixelSize: Theme.bodySize; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
            }
            Text {
                objectName: "summaryAmount"
                text: credits.amountText
                font.pixelSize: 34
                font.bold: true
                color: page.statusColor(credits.status)
            }
            Text {
                objectName: "summarySubtitle"
                visible: text !== ""
                text: credits.subtitle
                font.pixelSize: 12
                color: Theme.mutedText
            }
        }
    }

    SettingsSectionLabel { text: "消费记录"; topPadding: 20 }

    Item {
        objectName: "ledgerBusy"
        visible: credits.firstPageState === "loading"
        width: parent.width
        height: visible ? 20 + 48 : 0
        BusyIndicator { anchors.centerIn: parent; width: 20; height: 20; running: parent.visible }
    }
    Text {
        objectName: "ledgerMessage"
        readonly property string message: credits.firstPageState === "error" ? "加载失败：" + credits.firstPageError
                                          : (credits.firstPageState === "loaded" && credits.rowCount === 0 ? "暂无记录" : "")
        // The column leaves it out while hidden; a height bound to the wrapped text's own
        // height would feed back into that text's layout.
        visible: message !== ""
        width: parent.width
        topPadding: 24
        bottomPadding: 24
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: message
        color: Theme.mutedText
    }
    Column {
        objectName: "ledgerRows"
        visible: credits.firstPageState === "loaded"
        width: parent.width
        Repeater {
            model: credits.rows
            LedgerRow {
                required property string title
                required property string detail
                required property string amount
                required property bool spending
                rowTitle: title
                rowDetail: detail
                rowAmount: amount
                rowSpending: spending
            }
        }
        Item {
            objectName: "loadMoreButton"
            visible: credits.moreAvailable
            width: parent.width
            height: visible ? 36 + 24 : 0
            BusyIndicator { anchors.centerIn: parent; width: 20; height: 20; running: credits.loadingMore; visible: running }
            Button {
                objectName: "loadMoreTextButton"
                anchors.centerIn: parent
                visible: !credits.loadingMore
                flat: true
                text: "加载更多"
                onClicked: credits.loadMore()
            }
        }
    }
}
