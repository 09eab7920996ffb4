// The line list as a page of its own.
import QtQuick
import QtQuick.Controls

Page {
    property var entry: ({})
    objectName: "page_LinesPage"
    background: Rectangle { color: "#F4F6FB" }
    LinesList {
        anchors.fill: parent
    }
}
