import QtQuick
import QtQuick.Controls
import Tolvane

// A month calendar in Chinese: `show(initial, earliest, latest)` opens it; `picked(date)` comes
// when a day is chosen and confirmed; dismissing it picks nothing.
Popup {
    id: picker
    objectName: "zhDatePicker"
    property date selected: new Date()
    property date earliest: new Date(2000, 0, 1)
    property date latest: new Date()
    property int year: selected.getFullYear()
    property int month: selected.getMonth()
    signal picked(date date)

    parent: Overlay.overlay
    modal: true
    dim: true
    anchors.centerIn: parent
    width: 320
    padding: 16
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function show(initial, first, last) {
        earliest = first
        latest = last
        let start = initial
        if (start < first) start = first
        if (start > last) start = last
        selected = start
        year = start.getFullYear()
        month = start.getMonth()
        open()
    }
    function dayOf(i) {
        const first = new Date(year, month, 1)
        return new Date(year, month, 1 + i - first.getDay())
    }
    function sameDay(a, b) { return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate() }
    function allowed(d) {
        const day = new Date(d.getFullYear(), d.getMonth(), d.getDate())
        const lo = new Date(earliest.getFullYear(), earliest.getMonth(), earliest.getDate())
        return day >= lo && d <= latest
    }
    function step(delta) {
        let m = month + delta, y = year
        if (m < 0) { m = 11; y -= 1 }
        if (m > 11) { m = 0; y += 1 }
        month = m
        year = y
    }

    background: Rectangle { color: OrchardTheme.white; radius: 14 }
    contentItem: Column {
        spacing: 8
        Text {
            text: picker.selected.getFullYear() + "年" + (picker.selected.getMonth() + 1) + "月" + picker.selected.getDate() + "日"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Row {
            width: parent.width
            AppToolButton { objectName: "previousMonth"; text: "‹"; font.pixelSize: 18; onClicked: picker.step(-1) }
            Text {
                objectName: "monthTitle"
                width: parent.width - 96
                horizontalAlignment: Text.AlignHCenter
                anchors.verticalCenter: parent.verticalCenter
                text: picker.year + "年" + (picker.month + 1) + "月"
                font.pixelSize: 15
                color: Theme.text
            }
            AppToolButton { objectName: "nextMonth"; text: "›"; font.pixelSize: 18; onClicked: picker.step(1) }
        }
        Grid {
            columns: 7
            Repeater {
                model: ["日", "一", "二", "三", "四", "五", "六"]
                Text { width: 288 / 7; height: 28; text: modelData; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; color: OrchardTheme.grey; font.pixelSize: 12 }
            }
            Repeater {
                model: 42
                Rectangle {
                    readonly property date day: picker.dayOf(index)
                    readonly property bool inMonth: day.getMonth() === picker.month
                    readonly property bool ok: picker.allowed(day)
                    readonly property bool chosen: picker.sameDay(day, picker.selected)
                    objectName: inMonth ? "day" + day.getDate() : ""
                    width: 288 / 7
                    height: 36
                    radius: 18
                    color: chosen ? OrchardTheme.green : "transparent"
                    Text {
                        anchors.centerIn: parent
                        text: parent.day.getDate()
                        color: parent.chosen ? OrchardTheme.white : !parent.inMonth || !parent.ok ? OrchardTheme.line : Theme.text
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: parent.ok
                        onClicked: {
                            picker.selected = parent.day
                            if (!parent.inMonth) { picker.year = parent.day.getFullYear(); picker.month = parent.day.getMonth() }
                        }
                    }
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            DialogButton { objectName: "datePickerCancel"; text: "取消"; onClicked: picker.close() }
            DialogButton {
                objectName: "datePickerConfirm"
                text: "确定"
                filled: true
                onClicked: { picker.close(); picker.picked(picker.selected) }
            }
        }
    }
}
