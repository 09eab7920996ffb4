// Shown when a page's location lacks what the page needs.
import QtQuick
import QtQuick.Controls
import Zelmio

Page {
    property var entry: ({})
    objectName: "page_NotFoundPage"

    Label {
        objectName: "notFoundText"
        anchors.centerIn: parent
        text: Lang.t.inner_error
        font.pixelSize: 24
    }
}
