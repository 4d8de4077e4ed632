import QtQuick
import QtQuick.Controls
import Tolvane

// The photo album of one owner, as a card: the count, the upload button, a strip of tiles that
// open the full-screen viewer, and (when editable and allowed) a drop target for image files.
// Every change refreshes the lists that can hold the owner's photos.
Rectangle {
    id: section
    objectName: "ownerPhotoAlbum"
    property string ownerType: "tree"
    property string ownerId: ""
    property string title: "相册"
    property bool editable: true
    property bool allowDrop: false
    property bool allowViewerDelete: false
    property bool allowLongPressDelete: false
    property string emptyText: "暂无照片，点右上角上传"
    property int tileSize: 110
    readonly property bool dropEnabled: editable && allowDrop
    property bool dragging: false
    readonly property alias album: album

    OwnerPhotoAlbumModel { id: album; context: OrchardContext; ownerType: section.ownerType; ownerId: section.ownerId }

    width: parent ? parent.width : 300
    height: column.implicitHeight + 32
    radius: OrchardTheme.cardRadius
    color: dragging ? OrchardTheme.lightGreen : OrchardTheme.card
    border.width: dragging ? 2 : 1
    border.color: dragging ? OrchardTheme.green : OrchardTheme.line
    Behavior on color { ColorAnimation { duration: 120 } }
    Behavior on border.width { NumberAnimation { duration: 120 } }

    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12

        Item {
            width: parent.width
            height: 32
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text { text: section.title; font.pixelSize: 15; font.bold: true; color: Theme.text }
                Text {
                    objectName: "albumCount"
                    visible: album.state === "ready"
                    text: album.photos.count + " 张"
                    font.pixelSize: 13
                    color: OrchardTheme.grey
                }
            }
            Button {
                id: uploadButton
                objectName: "albumUploadButton"
                visible: section.editable
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                enabled: !album.busy
                flat: true
                contentItem: Row {
                    spacing: 6
                    BusyIndicator { visible: album.busy; running: visible; width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        visible: !album.busy
                        text: "＋🖼"
                        font.pixelSize: 14
                        color: OrchardTheme.green
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: album.busy ? "上传中…" : "上传"
                        font.pixelSize: 13
                        color: album.busy ? OrchardTheme.lightGrey : OrchardTheme.green
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                onClicked: album.upload()
            }
        }

        Item {
            width: parent.width
            height: album.state === "ready" && album.photos.count > 0 ? section.tileSize : 40
            BusyIndicator { anchors.centerIn: parent; running: album.state === "loading"; visible: running }
            Text {
                objectName: "albumError"
                visible: album.state === "error"
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                text: "加载失败: " + album.errorText
                color: OrchardTheme.red
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
            Text {
                objectName: "albumEmpty"
                visible: album.state === "ready" && album.photos.count === 0
                anchors.verticalCenter: parent.verticalCenter
                text: section.emptyText
                color: OrchardTheme.lightGrey
                font.pixelSize: 13
            }
            ListView {
                id: strip
                objectName: "albumStrip"
                anchors.fill: parent
                visible: album.state === "ready" && album.photos.count > 0
                orientation: ListView.Horizontal
                spacing: 8
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: album.photos
                delegate: Item {
                    id: tile
                    objectName: "albumTile_" + tile.index
                    required property var model
                    required property int index
                    width: section.tileSize
                    height: section.tileSize
                    Rectangle {
                        id: mask
                        anchors.fill: parent
                        radius: 10
                        clip: true
                        color: OrchardTheme.brokenFill
                        CachedPhoto {
                            anchors.fill: parent
                            url: tile.model.tileUrl
                            errorIcon: "🖼"
                            errorColor: OrchardTheme.brokenIcon
                            backgroundColor: OrchardTheme.brokenFill
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: section.openViewer(tile.index)
                        onPressAndHold: if (section.editable && section.allowLongPressDelete) deleteDialog.ask(tile.model.id)
                    }
                }
            }
        }

        Text {
            objectName: "albumDropHint"
            visible: section.dropEnabled
            text: section.dragging ? "松开鼠标即可上传到此相册"
                : album.dropping ? "正在上传拖入的照片…" : "提示：可直接把图片文件拖到此处上传"
            color: section.dragging ? OrchardTheme.green : OrchardTheme.lightGrey
            font.bold: section.dragging
            font.pixelSize: 12
        }
    }

    DropArea {
        anchors.fill: parent
        enabled: section.dropEnabled
        keys: ["text/uri-list"]
        onEntered: section.dragging = true
        onExited: section.dragging = false
        onDropped: drop => {
            section.dragging = false
            drop.acceptProposedAction()
            album.dropUrls(drop.urls)
        }
    }

    // The viewer works on the list as it was at the tap; closing it refreshes the lists.
    function openViewer(index) {
        const viewer = viewerComponent.createObject(section, {
            photos: album.photos.toList(), initialIndex: index, allowDelete: section.editable && section.allowViewerDelete })
        viewer.closed.connect(function() { album.refreshLists(); viewer.destroy() })
        viewer.open()
    }
    Component { id: viewerComponent; OwnerPhotoViewer {} }

    AppConfirmDialog {
        id: deleteDialog
        property string photoId: ""
        showTitle: true
        title: "删除照片"
        cancelLabel: "取消"
        function ask(id) {
            photoId = id
            show("删除", "确定删除这张照片吗？", { destructive: true })
        }
        onFinished: result => { if (result && result.confirmed) album.deletePhoto(photoId) }
    }
}
