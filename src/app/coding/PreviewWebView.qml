import QtQuick
import QtWebEngine
import Tolvane

// The page view of the HTML, web and DOCX tabs. Pages run in the previews' own profile, which
// cannot reach the code editor's scheme; there is no web channel, no other window, and local
// pages may read neither other files nor the network.
WebEngineView {
    profile: PreviewTabs.profile
    settings.localContentCanAccessFileUrls: false
    settings.localContentCanAccessRemoteUrls: false
    settings.javascriptCanOpenWindows: false
    settings.focusOnNavigationEnabled: false
    settings.pluginsEnabled: false
    onNewWindowRequested: request => {}
}
