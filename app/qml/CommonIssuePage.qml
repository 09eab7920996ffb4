// The common issues: four sections of questions and answers; the query's
// topic opens a section and its tag a question.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_CommonIssuePage"
    background: Rectangle { color: "#F4F6FB" }
    readonly property var sections: (Lang.isChinese, InfoPages.issueSections(entry.topic || "", entry.tag || ""))

    PageFrame {
        anchors.fill: parent
        routePath: "/common_issue_page"
        header: Component { AppHeader {} }
        Flickable {
            id: flick
            objectName: "issueScroll"
            anchors.fill: parent
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: column
                width: Math.min(flick.width - 40, 760)
                x: (flick.width - width) / 2
                y: 20
                spacing: 14
                Repeater {
                    model: page.sections
                    Rectangle {
                        id: section
                        required property var modelData
                        required property int index
                        property bool open: modelData.open
                        objectName: "issueSection_" + index
                        Layout.fillWidth: true
                        implicitHeight: sectionColumn.implicitHeight
                        radius: 14
                        color: "white"
                        border.color: "#E6E9F0"
                        ColumnLayout {
                            id: sectionColumn
                            width: parent.width
                            spacing: 0
                            ItemDelegate {
                                objectName: "issueSectionHead_" + section.index
                                Layout.fillWidth: true
                                implicitHeight: 54
                                onClicked: section.open = !section.open
                                background: Item {}
                                contentItem: RowLayout {
                                    spacing: 10
                                    Icon { name: section.modelData.icon; color: "#2F6BFF"; Layout.preferredWidth: 22; Layout.preferredHeight: 22 }
                                    Label {
                                        text: section.modelData.title
                                        font.pixelSize: 16
                                        font.bold: true
                                        color: "#1D2433"
                                        Layout.fillWidth: true
                                    }
                                    Icon {
                                        name: "chevron"
                                        color: "#B3BAC8"
                                        rotation: section.open ? 180 : 0
                                        Layout.preferredWidth: 16
                                        Layout.preferredHeight: 16
                                    }
                                }
                            }
                            Label {
                                objectName: "issueSectionLoading_" + section.index
                                visible: section.open && !section.modelData.loaded
                                text: "loading"
                                Layout.leftMargin: 20
                                Layout.bottomMargin: 14
                            }
                            Repeater {
                                model: section.open && section.modelData.loaded ? section.modelData.items : []
                                ColumnLayout {
                                    id: question
                                    required property var modelData
                                    required property int index
                                    property bool open: modelData.open
                                    objectName: "issueItem_" + section.index + "_" + index
                                    Layout.fillWidth: true
                                    Layout.leftMargin: 16
                                    Layout.rightMargin: 16
                                    spacing: 0
                                    Rectangle { Layout.fillWidth: true; height: 1; color: "#EEF0F5" }
                                    ItemDelegate {
                                        objectName: "issueItemHead_" + section.index + "_" + question.index
                                        Layout.fillWidth: true
                                        implicitHeight: 46
                                        onClicked: question.open = !question.open
                                        background: Item {}
                                        contentItem: RowLayout {
                                            spacing: 8
                                            Icon { name: "help"; color: "#8A93A6"; Layout.preferredWidth: 18; Layout.preferredHeight: 18 }
                                            Label {
                                                text: question.modelData.title
                                                font.pixelSize: 15
                                                color: "#1D2433"
                                                wrapMode: Text.Wrap
                                                Layout.fillWidth: true
                                            }
                                        }
                                    }
                                    Label {
                                        objectName: "issueItemDesc_" + section.index + "_" + question.index
                                        visible: question.open
                                        text: question.modelData.desc
                                        wrapMode: Text.Wrap
                                        color: "#5B6475"
                                        font.pixelSize: 14
                                        lineHeight: 1.3
                                        Layout.fillWidth: true
                                        Layout.leftMargin: 30
                                        Layout.bottomMargin: 12
                                    }
                                }
                            }
                            Item { Layout.preferredHeight: 4 }
                        }
                    }
                }
            }
        }
    }
}
