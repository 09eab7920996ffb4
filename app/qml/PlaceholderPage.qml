// Stands in for a screen that is not built yet: names its page and location.
import QtQuick
import QtQuick.Controls

Page {
    property var entry: ({})
    objectName: "page_" + entry.page

    Column {
        anchors.centerIn: parent
        spacing: 8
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
