// The agent page: the overview, today's and this month's figures as cards,
// then the settlement reports; while nothing has loaded, only a waiting line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_AgentPage"
    background: Rectangle { color: "#F4F6FB" }

    AgentPageModel {
        id: agent
        objectName: "agentModel"
    }
    Component.onCompleted: agent.start()
    // Texts follow the language without a new load.
    readonly property var sections: (Lang.isChinese, agent.sections)
    readonly property var reports: (Lang.isChinese, agent.reports)

    header: TopBar {
        objectName: "agentTopBar"
        title: Lang.t.agent
        onBackClicked: Router.pop()
    }
    Label {
        objectName: "agentState"
        visible: !agent.loaded
        anchors.centerIn: parent
        text: Lang.t.loading_dots
        font.pixelSize: 18
        color: "#5B6475"
    }
    ScrollView {
        id: scroll
        objectName: "agentFigures"
        visible: agent.loaded
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth
            spacing: 14
            Item { Layout.preferredHeight: 6 }
            GridLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                columns: scroll.availableWidth > 700 ? 3 : 1
                columnSpacing: 14
                rowSpacing: 14
                Repeater {
                    model: page.sections
                    Rectangle {
                        id: card
                        required property var modelData
                        required property int index
                        objectName: "agentSection_" + index
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        implicitHeight: sectionColumn.implicitHeight + 28
                        radius: 14
                        color: "white"
                        border.color: "#E6E9F0"
                        ColumnLayout {
                            id: sectionColumn
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 6
                            Label {
                                objectName: "agentSectionTitle_" + card.index
                                text: card.modelData.title
                                font.pixelSize: 16
                                font.bold: true
                                color: "#2F6BFF"
                            }
                            Repeater {
                                model: card.modelData.rows
                                RowLayout {
                                    required property var modelData
                                    required property int index
                                    Layout.fillWidth: true
                                    Label { text: modelData.label; color: "#5B6475"; font.pixelSize: 14; Layout.fillWidth: true }
                                    Label {
                                        objectName: "agentFigure_" + card.index + "_" + index
                                        text: modelData.value
                                        textFormat: Text.PlainText
                                        color: "#1D2433"
                                        font.pixelSize: 15
                                        font.bold: true
                                    }
                                }
                            }
                        }
                    }
                }
            }
            Label {
                visible: page.reports.length > 0
                text: Lang.t.agent_reports
                font.pixelSize: 16
                font.bold: true
                color: "#1D2433"
                Layout.leftMargin: 20
            }
            Repeater {
                model: page.reports
                Rectangle {
                    id: report
                    required property var modelData
                    required property int index
                    objectName: "agentReport_" + index
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    implicitHeight: reportRow.implicitHeight + 20
                    radius: 10
                    color: "white"
                    RowLayout {
                        id: reportRow
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 12
                        Label { objectName: "agentReportDate_" + report.index; text: report.modelData.date; textFormat: Text.PlainText; color: "#8A93A6"; font.pixelSize: 13 }
                        Label { objectName: "agentReportLine_" + report.index; text: report.modelData.line; textFormat: Text.PlainText; color: "#1D2433"; font.pixelSize: 14; Layout.fillWidth: true; wrapMode: Text.Wrap }
                        Label {
                            objectName: "agentReportSettled_" + report.index
                            text: report.modelData.settled
                            textFormat: Text.PlainText
                            color: report.modelData.settle ? "#2E9E5B" : "#E5484D"
                            font.pixelSize: 13
                        }
                    }
                }
            }
            Item { Layout.preferredHeight: 20 }
        }
    }
}
