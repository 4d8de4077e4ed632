import QtQuick
import QtQuick.Controls
import Tolvane

// The agent chat's transcript pane: banners, then the conversation's rows (one lazily built
// list, sticking to the bottom while the user stays near it), live items for what still
// streams, a scroll-to-bottom button, or the empty state before the first message.
//
// Scrolling: opening a conversation keeps the view at the bottom for 3 s (rows arrive in
// pieces); a new tail row or growing text keeps it there while the user is within 120 px of
// the bottom; a prompt the user sends is pinned to the top while its answer streams (a spacer
// one viewport tall lets it get there), until the answer outgrows the viewport and the view
// follows its end. Any drag or wheel by the user cancels all of that at once.
Item {
    id: root
    objectName: "chatArea"

    // ---- inputs (wired by the host to the conversation's state) ----
    property ChatRowListModel rowModel: null
    property string conversationId: ""
    property bool busy: false
    property string errorText: ""
    property string displayMode: ChatSession.displayMode
    property string personaId: "general"
    property var personas: []
    property var enabledPersonaIds: ["general", "office"]
    property var streamingText: null       // null: none; "" counts as present
    property var streamingThinking: null
    property var bashModeInput: null
    property string bashModeCwd: ""
    // The running bash-mode command's progress: its output tail and counts (null before the first).
    property var bashModeProgress: ChatSession.bashModeProgress
    property var liveBudgetTokens: null
    property var liveBudgetLimit: null
    property var activeHookLabels: []
    property bool autoModeChecking: false
    property var creditBalance: null
    property string smallModelError: ""
    property bool isLoadingHistory: false
    property bool hasMoreHistory: false
    // The cards the user answers under the transcript (the session's hook question, the
    // rewind asked for, what waits in the queue).
    property var hookPrompt: ChatSession.hookPrompt
    property var pendingRewind: ChatSession.pendingRewind
    property var queuePreview: ChatSession.queuePreview
    property bool hasPendingAsk: ChatSession.hasPendingAsk
    // The ask on show (a map from ChatSession.pendingAsk), answered in its card below the list.
    property var pendingAsk: ChatSession.pendingAsk
    // The composer's input: the sub-agent transcript page hands it the keyboard when closing
    // finds no field to give it back to.
    property Item keyboardHome: null

    signal backgroundTapped()
    signal photoTapped(var ref)
    signal openFeaturePage()
    signal loadOlderRequested()
    signal personaSelected(string id)
    signal moveToBackground(string toolCallId)
    signal cancelTool(string toolCallId)
    // The running shell card's "转入后台" and "停止".
    onMoveToBackground: toolCallId => ChatSession.moveShellToBackground(toolCallId)
    onCancelTool: toolCallId => ChatSession.cancelToolCall(toolCallId)

    // ---- banner state ----
    property bool errorDismissed: false
    property string lastErrorSeen: ""
    property var creditsDismissedAt: null
    property string dismissedSmallModelError: ""
    onErrorTextChanged: if (errorText !== lastErrorSeen) {
        lastErrorSeen = errorText
        errorDismissed = false
    }

    // ---- scroll state: held at the bottom, following an answer, pinning a sent question ----
    ChatScrollPinning {
        id: scroller
        list: root.list
        rowModel: root.rowModel
        busy: root.busy
    }
    readonly property alias forceBottomActive: scroller.forceBottomActive
    readonly property alias userScrolling: scroller.userScrolling
    readonly property alias buttonVisible: scroller.buttonVisible
    readonly property alias spacerArmed: scroller.spacerArmed
    readonly property alias pinnedKey: scroller.pinnedKey
    readonly property alias pinSettling: scroller.pinSettling
    readonly property alias list: list

    readonly property bool hasBashInput: bashModeInput !== null && bashModeInput !== undefined
    readonly property bool showList: (rowModel && rowModel.count > 0) || busy || hasBashInput

    // A group the user unfolds is brought into view once it has grown.
    function toggleGroup(key, unfolding) {
        if (!rowModel) return
        if (unfolding) scroller.rowUnfolding(key)
        rowModel.toggleGroup(key)
    }
    // The answer that ends the conversation marked as unanswered can be asked for again.
    function canRetry(rowKey) {
        return !ChatSession.busy && ChatSession.retryableAnswer !== "" && rowKey.startsWith(ChatSession.retryableAnswer + ":")
    }
    function retryAnswer(rowKey) { ChatSession.retryAnswer(rowKey) }

    // A language-server plugin recommended for this conversation: taken off the board and offered.
    // The dialog is compiled and made with the first offer and kept from then on.
    property var lspDialog: null
    function offerLspRecommendation() {
        if (root.conversationId === "" || (root.lspDialog && root.lspDialog.opened)) return
        const rec = LspRecommendation.take(root.conversationId)
        if (!rec) return
        if (!root.lspDialog) root.lspDialog = Qt.createComponent(Qt.resolvedUrl("../plugins/LspRecommendationDialog.qml")).createObject(root)
        root.lspDialog.offer(rec)
    }
    Connections {
        target: LspRecommendation
        function onPublished(conversationId) {
            if (conversationId === root.conversationId) root.offerLspRecommendation()
        }
    }

    // The waiting row gives way to streaming text and to a live shell command.
    Binding {
        target: root.rowModel
        property: "suppressWaiting"
        value: (root.streamingText !== null && root.streamingText !== undefined)
               || (root.streamingThinking !== null && root.streamingThinking !== undefined) || root.hasBashInput
        when: root.rowModel !== null
    }

    function minY() { return scroller.minY() }
    function maxY() { return scroller.maxY() }
    function distanceToBottom() { return scroller.distanceToBottom() }
    function isNearBottom() { return scroller.isNearBottom() }
    function scrollToBottom(animate) { scroller.scrollToBottom(animate) }
    function pinnedRowViewportY() {
        const y = scroller.pinnedRowViewportY()
        return y === undefined ? null : y
    }

    onConversationIdChanged: {
        offerLspRecommendation()
        scroller.conversationOpened()
    }
    Component.onCompleted: if (conversationId !== "" || (rowModel && rowModel.count > 0)) scroller.startForceBottomWindow()

    Connections {
        target: root.rowModel
        function onHydrated() { scroller.hydrated() }
        function onTailAppended() { scroller.tailAppended() }
        function onUserPromptAppended(key) { scroller.userPromptAppended(key) }
    }

    // ---- layout ----
    Column {
        id: banners
        width: parent.width
        ChatBanner {
            objectName: "chatErrorBanner"
            readonly property bool noModel: ChatViews.isNoModelError(root.errorText)
            // A refusal for want of a model is stale once the conversation has one.
            visible: root.errorText !== "" && !root.errorDismissed && !ChatViews.isCreditsError(root.errorText, root.creditBalance)
                     && !(noModel && SessionModel.hasModel)
            height: visible ? implicitHeight : 0
            tone: Theme.error
            message: root.errorText
            actionText: noModel ? "前往 AI 模型" : ""
            onActioned: Shell.router.push("/settings/models")
            onClosed: root.errorDismissed = true
        }
        ChatBanner {
            objectName: "creditsBanner"
            visible: root.creditBalance !== null && root.creditBalance !== undefined && root.creditBalance < 500
                     && root.creditBalance !== root.creditsDismissedAt
            height: visible ? implicitHeight : 0
            tone: root.creditBalance !== null && root.creditBalance < 1 ? Theme.error : Theme.amber
            icon: "¥"
            message: root.creditBalance !== null && root.creditBalance < 1
                     ? "积分已用完，内置模型暂时无法使用"
                     : "积分仅剩 " + Number(root.creditBalance).toLocaleString(Qt.locale("en_US"), "f", 0) + "，请及时充值"
            onClosed: root.creditsDismissedAt = root.creditBalance
        }
        ChatBanner {
            objectName: "smallModelBanner"
            readonly property string humanized: ChatViews.humanizeSmallFastError(root.smallModelError)
            visible: root.smallModelError !== "" && humanized !== root.dismissedSmallModelError
            height: visible ? implicitHeight : 0
            tone: Theme.error
            message: humanized
            onClosed: root.dismissedSmallModelError = humanized
        }
    }

    Item {
        id: content
        anchors.top: banners.bottom
        anchors.bottom: answerCards.top
        width: parent.width

        EmptyState {
            anchors.fill: parent
            visible: !root.showList
            personaId: root.personaId
            personas: root.personas
            enabledPersonaIds: root.enabledPersonaIds
            onPersonaSelected: id => root.personaSelected(id)
        }

        ListView {
            id: list
            objectName: "chatList"
            anchors.fill: parent
            // Rows scrolled out of the pane must not paint over the top bar above it.
            clip: true
            visible: root.showList
            model: root.rowModel
            leftMargin: 16
            rightMargin: 16
            topMargin: 20
            bottomMargin: 32
            cacheBuffer: 600
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: false
            // Dragging the scroll bar is the user scrolling too.
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
                onPressedChanged: pressed ? scroller.userScrollStarted() : scroller.userScrollEnded()
            }
            delegate: ChatRowRenderer {
                area: root
                width: list.width - list.leftMargin - list.rightMargin
            }
            header: Item {
                width: list.width - list.leftMargin - list.rightMargin
                height: root.isLoadingHistory ? 26 : 0
                BusyIndicator {
                    objectName: "historyLoading"
                    visible: root.isLoadingHistory
                    running: visible
                    width: 18
                    height: 18
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
            footer: Column {
                id: live
                width: list.width - list.leftMargin - list.rightMargin
                ChatRowInset {
                    width: live.width
                    visible: !!root.streamingThinking
                    ThinkingBlockRow {
                        objectName: "streamingThinking"
                        width: parent.width
                        text: root.streamingThinking || ""
                        live: !root.streamingText
                        verbose: root.displayMode === "verbose"
                    }
                }
                ChatRowInset {
                    width: live.width
                    visible: !!root.streamingText
                    TextBlockRow { objectName: "streamingText"; width: parent.width; text: root.streamingText || "" }
                }
                ChatRowInset {
                    width: live.width
                    visible: root.liveBudgetLimit !== null && root.liveBudgetLimit !== undefined && !root.hasBashInput
                    TurnStatusPill {
                        objectName: "liveBudgetPill"
                        icon: "✓"
                        text: MessageActions.tokenBudget(root.liveBudgetTokens || 0, root.liveBudgetLimit || 0, 0)
                    }
                }
                ChatRowInset {
                    width: live.width
                    visible: root.hasBashInput
                    // Made (and compiled) while a command runs.
                    Loader {
                        width: parent.width
                        active: root.hasBashInput
                        Component.onCompleted: setSource(Qt.resolvedUrl("LiveBashTerminalCard.qml"), {
                            objectName: "liveBashCard",
                            command: Qt.binding(() => root.hasBashInput ? root.bashModeInput : ""),
                            cwd: Qt.binding(() => root.bashModeCwd),
                            progress: Qt.binding(() => root.bashModeProgress)
                        })
                        onLoaded: item.backgroundRequested.connect(() => ChatSession.moveBashModeToBackground())
                    }
                }
                ChatRowInset {
                    width: live.width
                    visible: root.activeHookLabels.length > 0 && !root.hasBashInput
                    TurnStatusPill {
                        objectName: "hooksPill"
                        icon: "⛨"
                        text: root.activeHookLabels.length === 1 ? root.activeHookLabels[0] : root.activeHookLabels.length + " hooks running"
                    }
                }
                ChatRowInset {
                    objectName: "autoModePill"
                    width: live.width
                    visible: root.autoModeChecking && !root.hasBashInput
                    TurnStatusPill { icon: "⚖"; text: "Auto 模式判定中…" }
                }
                // Lets a pinned question reach the top of the viewport before its answer exists.
                Item { objectName: "pinSpacer"; width: 1; height: root.spacerArmed ? list.height : 0 }
            }

            // Movement starts only from the user's own drag, flick or wheel.
            onMovementStarted: scroller.userScrollStarted()
            onMovementEnded: scroller.userScrollEnded()
            onContentYChanged: {
                scroller.contentYChanged()
                if (!root.forceBottomActive && root.hasMoreHistory && !root.isLoadingHistory && !root.busy
                        && list.contentY - root.minY() <= 80 && root.rowModel && root.rowModel.count > 0)
                    root.loadOlderRequested()
            }
            onContentHeightChanged: scroller.contentHeightChanged()
            onHeightChanged: scroller.geometryChanged()
            onWidthChanged: scroller.geometryChanged()
            onVisibleChanged: scroller.visibilityChanged(visible)
        }

        Rectangle {
            id: toBottom
            objectName: "scrollToBottomButton"
            width: 32
            height: 32
            radius: 16
            color: Theme.card
            border.width: 1
            border.color: Theme.border
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 20
            opacity: root.buttonVisible ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 160 } }
            Text { anchors.centerIn: parent; text: "⌄"; font.pixelSize: 20; color: Theme.secondaryText }
            TapHandler {
                enabled: root.buttonVisible
                onTapped: {
                    scroller.scrollToBottom(false)
                    scroller.hideScrollToBottomButton()
                }
            }
        }

        // The task pills at the foot of the transcript, the layer that closes their panel on
        // any press, and the panel itself, in that order from bottom to top.
        TaskPillRow {
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 4
            width: parent.width
            dismissLayer: taskDismissLayer
        }
        TaskPanelDismissLayer { id: taskDismissLayer; anchors.fill: parent }
        // The panel is compiled when a pill first opens it and kept from then on.
        Loader {
            id: taskPanel
            anchors.fill: parent
            active: false
            source: Qt.resolvedUrl("../tasks/TaskPanelOverlay.qml")
            Connections {
                target: TaskViews
                enabled: !taskPanel.active
                function onPanelViewChanged() { if (TaskViews.panelView !== "none") taskPanel.active = true }
            }
            Component.onCompleted: if (TaskViews.panelView !== "none") active = true
        }
        SubagentTranscriptHost { keyboardHome: root.keyboardHome }
        // Every press in the pane also reaches the page (the composer closes its panels). The
        // layer lies on top and lets the press go on to the rows beneath, untouched (a drag
        // still scrolls the list); a handler under them never sees the presses the list and
        // the empty state take.
        MouseArea {
            objectName: "chatTapLayer"
            anchors.fill: parent
            z: 1000
            onPressed: mouse => {
                root.backgroundTapped()
                mouse.accepted = false
            }
        }
    }

    // The answer cards, stacked under the transcript in this order. Each is compiled when its
    // first request comes, not with the pane.
    Column {
        id: answerCards
        objectName: "answerCards"
        anchors.bottom: parent.bottom
        width: parent.width
        // The card of the ask on show, keyed by the ask's id so that each ask gets a fresh card.
        Loader {
            id: askCard
            objectName: "askCardLoader"
            x: root.pendingAsk ? Theme.padding : 0
            width: parent.width - 2 * x
            property string key: root.pendingAsk ? root.pendingAsk.toolUseId : ""
            height: item ? item.implicitHeight : 0
            onKeyChanged: show()
            Component.onCompleted: show()
            function show() {
                source = ""
                if (key === "") return
                const file = root.pendingAsk.kind === "choice" ? "QuestionChoiceCard.qml" : "PermissionConfirmCard.qml"
                setSource(Qt.resolvedUrl(file), { permission: Qt.binding(() => root.pendingAsk || ({})) })
            }
        }
        Loader {
            objectName: "hookPromptLoader"
            x: 16
            width: parent.width - 32
            active: root.hookPrompt !== null && root.hookPrompt !== undefined
            // Sized by its card while one shows, and nothing once it goes: a Loader keeps the
            // last card's height otherwise, a blank strip above the composer.
            height: active && item ? item.implicitHeight : 0
            Component.onCompleted: setSource(Qt.resolvedUrl("HookPromptCard.qml"), { request: Qt.binding(() => root.hookPrompt) })
            onLoaded: item.answered.connect(key => ChatSession.answerHookPrompt(key))
        }
        // An MCP server asking the user for input (a form or a web page).
        Loader {
            objectName: "mcpElicitationLoader"
            x: Theme.padding
            width: parent.width - 2 * Theme.padding
            active: McpElicitation.pending
            height: active && item ? item.implicitHeight : 0
            source: active ? Qt.resolvedUrl("../mcp/McpElicitationCard.qml") : ""
        }
        Loader {
            id: rewindLoader
            objectName: "rewindLoader"
            // The loader sizes its card: the inset belongs here, not on the card.
            x: 16
            width: parent.width - 32
            active: root.pendingRewind !== null && root.pendingRewind !== undefined
            height: active && item ? item.implicitHeight : 0
            // Keyed by the target message: another target starts the card afresh.
            readonly property string targetUuid: root.pendingRewind ? root.pendingRewind.uuid : ""
            function reload() {
                item.option = "both"
                item.busy = false
                item.loading = true
                item.diffStats = ChatSession.rewindDiffStats(targetUuid)
                item.loading = false
            }
            Component.onCompleted: setSource(Qt.resolvedUrl("RewindCard.qml"), { pending: Qt.binding(() => root.pendingRewind) })
            onLoaded: {
                reload()
                item.rewindChosen.connect(option => ChatSession.rewind(targetUuid, option))
                item.dismissed.connect(() => ChatSession.dismissRewind())
            }
            onTargetUuidChanged: if (item && targetUuid !== "") reload()
        }
        QueuePreview {
            width: parent.width
            preview: root.queuePreview
            visible: root.busy && !root.hasPendingAsk && hasContent
            height: visible ? implicitHeight : 0
        }
    }
}
