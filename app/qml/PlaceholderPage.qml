// Stands in for a screen that is not built yet: names its page and location
// under a caption in the active language.
import QtQuick
import QtQuick.Controls
import Zelmio

Page {
    property var entry: ({})
    objectName: "page_" + entry.page

    Column {
        anchors.centerIn: parent
        spacing: 8
        Label {
            objectName: "placeholderCaption"
            anchors.horizontalCenter: parent.horizontalCenter
            text: Lang.t.placeholder_caption
            font.pixelSize: 28
        }
        Label {
            objectName: "placeholderPageName"
            anchors.horizontalCenter: parent.horizontalCenter
            text: entry.page
            font.pixelSize: 28
        }
        Label {
            objectName: "placeholderLocation"
            anchors.horizontalCenter: parent.horizontalCenter
            text: entry.location
        }
    }
}
