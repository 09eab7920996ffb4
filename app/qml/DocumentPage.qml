// A shipped document, shown as Markdown without any raw HTML.
import QtQuick
import QtQuick.Controls
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_DocumentPage"
    background: Rectangle { color: "white" }
    readonly property string body: InfoPages.documentText(entry.asset || "")

    PageFrame {
        anchors.fill: parent
        // No route of its own: the menu follows the router's location.
        routePath: Router.location.split("?")[0]
        header: Component { AppHeader {} }
        Label {
            objectName: "documentLoading"
            visible: page.body === ""
            anchors.centerIn: parent
            text: Lang.t.loading_dots
            font.pixelSize: 18
        }
        Flickable {
            id: flick
            objectName: "documentScroll"
            visible: page.body !== ""
            anchors.fill: parent
            contentHeight: doc.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Text {
                id: doc
                objectName: "documentText"
                x: 24
                y: 24
                width: flick.width - 48
                textFormat: Text.MarkdownText
                wrapMode: Text.Wrap
                text: page.body
                color: "#1D2433"
                font.pixelSize: 15
            }
        }
    }
}
