import QtQuick
import QtQuick.Controls
import Tolvane

// The agent chat's composer: one text input holding inline chips, the stop button, and under
// it the dock that shows the slash command panel. Every edit and key goes to the model first;
// the text it hands back replaces the input.
Item {
    id: bar
    objectName: "commandBar"
    property string hintText: "输入消息..."
    readonly property alias model: barModel
    readonly property real dockHeight: docks.dockHeight(Window.window ? Window.window.height : 700)
    // The friend chat's composer: emoji and sticker dock, voice clips; the agent chat has the
    // model button and dictation instead.
    property bool friendMode: false
    // The plus panel's actions: [{label, icon, run}]; the agent chat's photo action by default.
    property var plusActions: [{ label: "照片", icon: "🖼", run: function() { ComposerDocks.pickPhotosForChat() } }]
    signal voiceClip(string path, int durationSeconds)
    readonly property alias docks: docks
    readonly property alias input: input
    readonly property string dockPanel: docks.currentPanel
    readonly property bool dockShown: dockPanel !== "no-panel"

    implicitHeight: column.implicitHeight + 16
    // The frame: a rounded, bordered box on wide windows; on narrow ones a white sheet with
    // rounded top corners, square bottom corners and a soft shadow above it.
    property bool narrow: false
    Rectangle {
        objectName: "commandBarShadow"
        visible: bar.narrow
        anchors.fill: parent
        anchors.topMargin: -3
        radius: 23
        color: Theme.softShadow
    }
    Rectangle {
        objectName: "commandBarFrame"
        anchors.fill: parent
        color: Theme.card
        radius: bar.narrow ? 22 : 26
        border.color: bar.narrow ? Theme.transparent : Theme.border
        border.width: 1
        Rectangle {
            visible: bar.narrow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.height / 2
            color: Theme.card
        }
    }

    CommandBarModel {
        id: barModel
        onInputReplaced: (text, caret) => input.applyFromModel(text, caret)
        onFocusRequested: input.forceActiveFocus()
        // What was typed before the page was left, then text another page handed over while no
        // composer was shown (the hooks page's request).
        Component.onCompleted: {
            restoreDraft()
            takePendingAppend()
        }
    }

    ComposerDocksModel {
        id: docks
        voiceClipsEnabled: bar.friendMode
        stickersEnabled: bar.friendMode
        busy: barModel.busy
        slashShowing: barModel.slashOpen
        onInputFocusDismissed: input.focus = false
        onKeyboardReturned: input.forceActiveFocus()
        onInputReplaced: (text, caret) => input.applyFromModel(text, caret)
        onEmojiInserted: emoji => input.insert(input.cursorPosition, emoji)
        onStickerWarmupRequested: ComposerDocks.warmupStickers()
        onVoiceClipReady: (path, seconds) => bar.voiceClip(path, seconds)
        onDocksChanged: if (modelPanelOpen) ComposerDocks.refreshModels(ChatSession.conversationId)
    }
    // A tap on the page behind the bar (the transcript) closes its panels after the frame.
    readonly property var pageState: Shell.mainState
    readonly property int dismissTick: pageState ? pageState.commandBarDismissTick : 0
    onDismissTickChanged: Qt.callLater(() => docks.dismissFromBackgroundTap())
    // The full-screen composer is made (and its file compiled) the first time it opens, then kept:
    // most composers never open it.
    Loader {
        id: fullPageLoader
        active: false
        onLoaded: item.finished.connect(text => { input.applyFromModel(text, text.length); input.forceActiveFocus() })
    }
    function openFullScreenComposer() {
        if (!docks.prepareFullScreen()) return
        input.focus = false
        if (!fullPageLoader.item)
            fullPageLoader.setSource(Qt.resolvedUrl("../composer_docks/FullScreenComposerPage.qml"), { hintText: Qt.binding(() => bar.hintText) })
        fullPageLoader.active = true
        const page = fullPageLoader.item
        page.initialText = input.text
        page.open()
    }

    // An image chip opens its image in the coding workspace, a file chip its file.
    function openChip(chip) {
        const target = barModel.chipTarget(chip.kind, chip.ordinal)
        if (target.startsWith("file://")) ToolCards.openFile(decodeURIComponent(target.substring(7)))
        else if (target.startsWith("http://") || target.startsWith("https://")) ToolCards.openUrlInEditor(target)
        else if (target !== "" && chip.kind === 2) ToolCards.openFile(target)
    }

    // The whole bar absorbs taps, so they never reach the page behind it.
    MouseArea { anchors.fill: parent; onClicked: input.forceActiveFocus() }

    Column {
        id: column
        x: bar.narrow ? 12 : 10
        y: 8
        width: bar.width - 2 * x
        Row {
            id: topRow
            width: parent.width
            spacing: 6
            // The model button leads the row, left of the input, where the models page's help
            // tells the user to look for it.
            RoundIconButton {
                id: modelButton
                objectName: "modelButton"
                visible: !bar.friendMode
                icon: "🤖"
                onClicked: docks.toggleModelPanel()
            }
            RoundIconButton {
                id: voiceButton
                objectName: "voiceButton"
                visible: bar.friendMode
                icon: docks.voiceMode ? "⌨" : "🎙"
                onClicked: docks.toggleVoiceMode()
            }
            HoldToTalkButton {
                width: inputBox.width
                visible: docks.voiceMode
                recording: docks.recording
                busy: barModel.busy
                onPressStarted: docks.startVoiceRecording("", 0, 0)
                onPressEnded: docks.stopAndSendVoiceRecording()
                onPressCancelled: docks.cancelVoiceRecording()
            }
            Item {
                id: inputBox
                visible: !docks.voiceMode
                width: topRow.width - stopButton.width - plusButton.width - 8
                       - (voiceButton.visible ? voiceButton.width + 6 : 0) - (modelButton.visible ? modelButton.width + 6 : 0)
                height: Math.max(36, Math.min(118, input.implicitHeight))
                Behavior on height { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
                // Opens the text in the full-screen composer once it needs more than two lines.
                Text {
                    objectName: "expandButton"
                    z: 2
                    visible: input.lineCount > 2 && !bar.dockShown && !docks.voiceMode
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.rightMargin: 2
                    text: "⌃"
                    font.pixelSize: 18
                    color: Theme.secondaryText
                    MouseArea { anchors.fill: parent; anchors.margins: -6; cursorShape: Qt.PointingHandCursor; onClicked: bar.openFullScreenComposer() }
                }
                Flickable {
                    id: flick
                    anchors.fill: parent
                    contentWidth: width
                    contentHeight: input.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    TextArea.flickable: TextArea {
                        id: input
                        objectName: "composer"
                        property bool applying: false
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 6
                        bottomPadding: 6
                        wrapMode: TextEdit.Wrap
                        background: null
                        // The conversation's prompt suggestion stands in for the hint; Enter on
                        // the empty input sends it.
                        placeholderText: barModel.promptSuggestion !== "" ? barModel.promptSuggestion : bar.hintText
                        placeholderTextColor: Theme.mutedText
                        font.family: Theme.bodyFont
                        font.pixelSize: 15
                        color: barModel.bashMode ? Theme.strongGreen : Theme.text
                        selectByMouse: true
                        focus: true

                        function report() {
                            if (!applying) barModel.textEdited(text, cursorPosition, selectionStart, selectionEnd)
                        }
                        function applyFromModel(t, caret) {
                            applying = true
                            if (text !== t) text = t
                            cursorPosition = Math.min(caret, length)
                            applying = false
                            report()
                        }
                        onTextChanged: { report(); chipLayer.relayout() }
                        // Holding the input dictates (agent chat, not while busy).
                        TapHandler {
                            id: dictationHold
                            enabled: docks.dictationMode && !barModel.busy
                            longPressThreshold: 0.5
                            property bool holding: false
                            onLongPressed: { holding = true; docks.startVoiceRecording(input.text, input.selectionStart, input.selectionEnd) }
                            onPressedChanged: if (!pressed && holding) { holding = false; docks.stopAndSendVoiceRecording() }
                            onCanceled: if (holding) { holding = false; docks.cancelVoiceRecording() }
                        }
                        onCursorPositionChanged: report()
                        onSelectionStartChanged: report()
                        onSelectionEndChanged: report()
                        onWidthChanged: chipLayer.relayout()

                        Keys.onPressed: (event) => {
                            if (event.matches(StandardKey.Paste)) {
                                barModel.paste()
                                event.accepted = true
                                return
                            }
                            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                                if (barModel.handleKey(event.key, event.modifiers)) {
                                    event.accepted = true
                                } else if (event.modifiers & Qt.ShiftModifier) {
                                    event.accepted = false
                                } else {
                                    barModel.send()
                                    event.accepted = true
                                }
                                return
                            }
                            if (barModel.handleKey(event.key, event.modifiers)) event.accepted = true
                        }

                        ChipTextHighlighter {
                            id: highlighter
                            document: input.textDocument
                            chips: barModel.chips
                            font: input.font
                            onChipsChanged: chipLayer.relayout()
                        }

                        // The ghost completion of bash mode, continuing the typed text.
                        Text {
                            objectName: "bashGhost"
                            visible: barModel.bashMode && barModel.bashGhost !== "" && input.text.indexOf("\n") < 0 && !input.readOnly
                            x: input.leftPadding + ghostMetrics.advanceWidth
                            y: input.topPadding
                            text: barModel.bashGhost
                            color: Theme.mutedText
                            font: input.font
                            TextMetrics { id: ghostMetrics; font: input.font; text: input.text }
                        }

                        // The chips drawn over their sentinels.
                        Item {
                            id: chipLayer
                            anchors.fill: parent
                            property int tick: 0
                            function relayout() { Qt.callLater(() => { chipLayer.tick++ }) }
                            Repeater {
                                model: barModel.chips
                                Loader {
                                    id: chipSlot
                                    required property var model
                                    readonly property rect r: { chipLayer.tick; return input.positionToRectangle(model.position) }
                                    x: r.x + 2
                                    y: r.y + (r.height - 20) / 2
                                    width: highlighter.chipWidth(model.label) - 4
                                    visible: model.label !== ""
                                    sourceComponent: model.kind === 0 ? imageChipView : plainChipView
                                    Component {
                                        id: imageChipView
                                        ImageRefChip {
                                            objectName: "composerChip_0_" + chipSlot.model.ordinal
                                            width: chipSlot.width
                                            ref: chipSlot.model.ref
                                            removable: true
                                            onTapped: bar.openChip(chipSlot.model)
                                            onRemoveRequested: barModel.removeChip(0, chipSlot.model.ordinal)
                                        }
                                    }
                                    Component {
                                        id: plainChipView
                                        RefChip {
                                            objectName: "composerChip_" + chipSlot.model.kind + "_" + chipSlot.model.ordinal
                                            width: chipSlot.width
                                            // A file shows the explorer's icon of its type; a command its slash.
                                            readonly property bool isFile: chipSlot.model.kind === 2
                                            readonly property var fileIcon: isFile ? CodingWorkspace.fileIcon(chipSlot.model.ref.fileName || "") : null
                                            icon: isFile ? fileIcon.glyph : "/"
                                            iconFamily: isFile ? "seti" : ""
                                            iconColor: isFile ? fileIcon.color : Theme.secondaryText
                                            label: chipSlot.model.kind === 1 ? chipSlot.model.label.substring(1) : chipSlot.model.label
                                            removable: true
                                            onTapped: bar.openChip(chipSlot.model)
                                            onRemoveRequested: barModel.removeChip(chipSlot.model.kind, chipSlot.model.ordinal)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
            RoundIconButton {
                id: emojiButton
                objectName: "emojiButton"
                visible: bar.friendMode
                icon: docks.emojiPanelOpen ? "⌨" : "☺"
                onClicked: docks.toggleEmojiPanel()
            }
            // Undoing the last rewind takes the stop button's place while it is possible.
            RoundIconButton {
                id: undoButton
                objectName: "undoButton"
                visible: !bar.friendMode && barModel.undoAvailable
                icon: "↶"
                color: Theme.undoRewind
                onClicked: barModel.undoRewind()
            }
            RoundIconButton {
                id: stopButton
                visible: !bar.friendMode && !barModel.undoAvailable
                objectName: "stopButton"
                stopGlyph: true
                enabled: barModel.busy
                onClicked: barModel.cancelTurn()
            }
            RoundIconButton {
                id: plusButton
                objectName: "plusButton"
                icon: docks.plusPanelOpen ? "⌨" : "+"
                onClicked: docks.togglePlusPanel()
            }
        }
        Item {
            id: dock
            objectName: "commandBarDock"
            width: parent.width
            height: !bar.dockShown ? 0 : bar.dockPanel === "model-panel" ? Math.min(bar.dockHeight, modelDock.contentHeight) : bar.dockHeight
            clip: true
            // The dock panels take the focus from the input, so Escape is caught here: it closes
            // the open panel and gives the input its focus back.
            Shortcut {
                sequence: "Escape"
                enabled: bar.visible && bar.dockShown && bar.dockPanel !== "slash"
                onActivated: docks.returnToKeyboard()
            }
            Behavior on height { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
            Rectangle { y: 8; width: parent.width; height: 1; color: Theme.border; visible: bar.dockPanel === "slash" }
            // Each panel is made the first time it shows: most composers never open most of them.
            // Their files are named, not their types, so that they are compiled then too and not
            // with the composer.
            MadeOnFirstShow {
                id: modelDock
                readonly property real contentHeight: item ? item.contentHeight : 0
                width: parent.width
                height: Math.min(bar.dockHeight, contentHeight)
                shown: bar.dockPanel === "model-panel"
                Component.onCompleted: setSource(Qt.resolvedUrl("../composer_docks/ModelDockPanel.qml"), {
                    models: Qt.binding(() => ComposerDocks.models),
                    currentModelId: Qt.binding(() => ComposerDocks.currentModelId)
                })
                onLoaded: item.modelChosen.connect(id => { docks.closePanels(); ComposerDocks.selectModel(ChatSession.conversationId, id) })
            }
            MadeOnFirstShow {
                width: parent.width
                height: bar.dockHeight
                shown: bar.dockPanel === "plus-panel"
                Component.onCompleted: setSource(Qt.resolvedUrl("../composer_docks/PlusDockPanel.qml"), {
                    actions: Qt.binding(() => bar.plusActions)
                })
                onLoaded: item.actionChosen.connect(index => { docks.closePanels(); bar.plusActions[index].run() })
            }
            // Hundreds of glyphs: made while the panel shows.
            Loader {
                width: parent.width
                height: bar.dockHeight
                active: bar.dockPanel === "emoji-panel"
                Component.onCompleted: setSource(Qt.resolvedUrl("../composer_docks/EmojiDockPanel.qml"), {
                    docks: Qt.binding(() => bar.docks),
                    stickers: Qt.binding(() => ComposerDocks.stickers),
                    stickersAvailable: Qt.binding(() => ComposerDocks.stickersAvailable)
                })
                onLoaded: {
                    item.emojiChosen.connect(emoji => bar.docks.pickEmoji(emoji))
                    item.addStickerRequested.connect(() => ComposerDocks.pickAndAddSticker())
                    item.stickerChosen.connect(id => ComposerDocks.pickSticker(id))
                    item.stickerMoveRequested.connect(id => ComposerDocks.moveStickerToFront(id))
                    item.stickerDeleteRequested.connect(id => ComposerDocks.deleteSticker(id))
                }
            }
            MadeOnFirstShow {
                y: 9
                width: parent.width
                height: bar.dockHeight - 9
                shown: bar.dockPanel === "slash"
                Component.onCompleted: setSource(Qt.resolvedUrl("SlashCommandPanel.qml"), {
                    suggestions: Qt.binding(() => barModel.slashSuggestions),
                    selectedIndex: Qt.binding(() => barModel.slashIndex),
                    hint: Qt.binding(() => barModel.slashHint)
                })
                onLoaded: item.selected.connect(index => { barModel.selectSlash(index); input.forceActiveFocus() })
            }
        }
    }
}
