// The about page: the sign on a band, the slogan, the version and the
// support contacts of the site settings, each copyable.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_AboutUsPage"
    background: Rectangle { color: "#F4F6FB" }
    // Read once when the page is built.
    readonly property var contacts: InfoPages.aboutContacts()

    PageFrame {
        anchors.fill: parent
        routePath: "/about_us_page"
        header: Component { AppHeader {} }
        Flickable {
            id: flick
            objectName: "aboutScroll"
            anchors.fill: parent
            contentHeight: column.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: column
                width: flick.width
                spacing: 18
                Rectangle {
                    objectName: "aboutBand"
                    Layout.fillWidth: true
                    implicitHeight: 180
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: "#2F6BFF" }
                        GradientStop { position: 1.0; color: "#6B96FF" }
                    }
                    Image {
                        objectName: "aboutHead"
                        anchors.centerIn: parent
                        source: "qrc:/assets/images/head.png"
                        width: 96
                        height: 96
                        smooth: true
                    }
                }
                Label {
                    objectName: "aboutSlogan"
                    Layout.alignment: Qt.AlignHCenter
                    text: Lang.t.about_slogan
                    font.pixelSize: 18
                    font.bold: true
                    color: "#1D2433"
                }
                Label {
                    objectName: "aboutVersion"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Version " + InfoPages.appVersion()
                    color: "#8A93A6"
                    font.pixelSize: 14
                }
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.min(flick.width - 48, 560)
                    implicitHeight: rows.implicitHeight + 24
                    radius: 14
                    color: "white"
                    border.color: "#E6E9F0"
                    ColumnLayout {
                        id: rows
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 4
                        Repeater {
                            model: page.contacts
                            RowLayout {
                                id: row
                                required property var modelData
                                required property int index
                                objectName: "aboutContact_" + index
                                Layout.fillWidth: true
                                spacing: 10
                                Icon { name: row.modelData.icon; color: "#2F6BFF"; Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
                                Label {
                                    objectName: "aboutContactText_" + row.index
                                    text: row.modelData.label
                                    textFormat: Text.PlainText
                                    color: "#1D2433"
                                    font.pixelSize: 15
                                    wrapMode: Text.WrapAnywhere
                                    maximumLineCount: 4
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                                ToolButton {
                                    objectName: "aboutCopy_" + row.index
                                    Layout.preferredWidth: 32
                                    Layout.preferredHeight: 32
                                    hoverEnabled: true
                                    ToolTip.visible: hovered
                                    ToolTip.text: Lang.t.copy_tip
                                    onClicked: InfoPages.copyValue(row.modelData.value)
                                    contentItem: Icon { name: "doc"; color: "#8A93A6" }
                                    background: Item {}
                                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; acceptedButtons: Qt.NoButton }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
