import QtQuick
import QtQuick.Controls
import Tolvane

// One protocol bundle seen from a tree: its identity and statistics, the recipe of each kind it
// holds, adopting it for the tree (its recipes are cloned into the user's library) and, for the
// author's draft, publishing it.
PageFrame {
    id: page
    objectName: "bundleDetailPage"
    title: "方案详情"
    property string bundleId: ""
    property string treeId: ""

    ProtocolBundleDetailModel {
        id: detail
        context: OrchardContext
        bundleId: page.bundleId
        treeId: page.treeId
        onAdoptedForTree: {
            // Back to the page that opened the library: this page and the library close.
            const router = Shell.router
            router.pop()
            router.pop()
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: detail.state === "loading"; visible: running }
    TextEdit {
        objectName: "bundleDetailError"
        anchors.centerIn: parent
        visible: detail.state === "error"
        readOnly: true
        selectByMouse: true
        text: "加载失败: " + detail.errorText
        color: OrchardTheme.red
    }
    Text {
        objectName: "bundleMissing"
        anchors.centerIn: parent
        visible: detail.state === "missing"
        text: "未找到方案"
        color: Theme.secondaryText
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        visible: detail.state === "ready"
        contentHeight: cards.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: cards
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 16

            OrchardCard {
                objectName: "bundleHeader"
                Row {
                    width: parent.width
                    spacing: 14
                    Text { textFormat: Text.PlainText; objectName: "bundleCover"; text: detail.header.coverEmoji || ""; font.pixelSize: 40 }
                    Column {
                        width: parent.width - 70
                        spacing: 6
                        Text {
                            // Other users write these: text, never markup, whose images would be fetched from wherever they name.
                            textFormat: Text.PlainText
                            objectName: "bundleTitle"
                            width: parent.width
                            text: detail.header.title || ""
                            font.pixelSize: 18
                            font.bold: true
                            wrapMode: Text.Wrap
                            color: Theme.text
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: (detail.header.description || "").length > 0
                            width: parent.width
                            text: detail.header.description || ""
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                            color: OrchardTheme.grey
                        }
                        Flow {
                            width: parent.width
                            spacing: 6
                            Repeater {
                                model: detail.header.stats || []
                                BundlePill {
                                    objectName: "bundleStat"
                                    text: modelData
                                    tint: OrchardTheme.grey
                                    color: OrchardTheme.chipFill
                                    fontSize: 11
                                }
                            }
                            Repeater {
                                model: detail.header.pills || []
                                BundlePill { objectName: "bundlePill"; text: modelData.text; tint: modelData.color }
                            }
                        }
                    }
                }
            }

            OrchardCard {
                objectName: "bundleSlots"
                title: "📋 方案包含的配方"
                Repeater {
                    model: detail.recipeSlots
                    Column {
                        id: slot
                        required property var model
                        required property int index
                        width: parent.width
                        Rectangle { visible: slot.index > 0; width: parent.width; height: 1; color: OrchardTheme.line }
                        Row {
                            objectName: "bundleSlot_" + slot.model.kind
                            width: parent.width
                            topPadding: 10
                            bottomPadding: 10
                            spacing: 10
                            Text {
                                width: 26
                                horizontalAlignment: Text.AlignHCenter
                                text: slot.model.emoji
                                font.pixelSize: 20
                                opacity: slot.model.state === "empty" ? 0.45 : 1
                            }
                            BusyIndicator { visible: slot.model.state === "loading"; running: visible; width: 14; height: 14 }
                            Column {
                                width: parent.width - 36
                                spacing: 2
                                visible: slot.model.state !== "loading"
                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "slotTitle"
                                    width: parent.width
                                    text: slot.model.state === "empty" ? slot.model.label + "：未包含"
                                        : slot.model.state === "error" ? slot.model.label + "：加载失败"
                                        : slot.model.label + "：" + slot.model.title
                                    font.pixelSize: 14
                                    font.weight: slot.model.state === "ready" ? Font.DemiBold : Font.Normal
                                    color: slot.model.state === "empty" ? OrchardTheme.lightGrey
                                         : slot.model.state === "error" ? OrchardTheme.red : Theme.text
                                    elide: Text.ElideRight
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    visible: slot.model.state === "ready" && (slot.model.subtitle || "").length > 0
                                    width: parent.width
                                    text: slot.model.subtitle || ""
                                    font.pixelSize: 12
                                    maximumLineCount: 3
                                    wrapMode: Text.Wrap
                                    elide: Text.ElideRight
                                    color: OrchardTheme.grey
                                }
                            }
                        }
                    }
                }
            }

            OrchardCard {
                objectName: "bundleActions"
                Button {
                    id: adoptButton
                    objectName: "adoptButton"
                    width: parent.width
                    enabled: !detail.adopted && !detail.adopting
                    text: detail.adopted ? "✔ 已采用到这棵 · 改动只影响你自己的副本"
                        : detail.adopting ? "采用中…"
                        : "🍃 采用到这棵 · " + detail.recipeCount + " 份配方克隆到我的"
                    onClicked: detail.adopt()
                    contentItem: Text {
                        text: adoptButton.text
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: OrchardTheme.white
                    }
                    background: Rectangle {
                        implicitHeight: 44
                        radius: 10
                        color: detail.adopted ? OrchardTheme.lightGrey : OrchardTheme.green
                        opacity: detail.adopting ? 0.7 : 1
                    }
                }
                Item { width: 1; height: 10; visible: detail.canPublish }
                Button {
                    id: publishButton
                    objectName: "publishButton"
                    visible: detail.canPublish
                    width: parent.width
                    enabled: !detail.publishing
                    text: detail.publishing ? "发布中…" : "🚀 发布到社区（仅作者可操作）"
                    onClicked: detail.publish()
                    contentItem: Text {
                        text: publishButton.text
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 14
                        color: OrchardTheme.green
                    }
                    background: Rectangle {
                        implicitHeight: 44
                        radius: 10
                        color: OrchardTheme.card
                        border.width: 1
                        border.color: OrchardTheme.green
                    }
                }
            }
        }
    }
}
