// Shown when a page's location lacks what the page needs; framed, so the
// menu still leads away.
import QtQuick
import QtQuick.Controls
import Zelmio

Page {
    property var entry: ({})
    objectName: "page_NotFoundPage"

    PageFrame {
        anchors.fill: parent
        routePath: "/404"
        header: Component { AppHeader {} }
        Label {
            objectName: "notFoundText"
            anchors.centerIn: parent
            text: Lang.t.inner_error
            font.pixelSize: 24
        }
    }
}
