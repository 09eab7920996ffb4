// The agent page: the figures are fetched and checked; the page says so.
import QtQuick
import QtQuick.Controls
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

    header: TopBar {
        objectName: "agentTopBar"
        title: Lang.t.agent
        onBackClicked: Router.pop()
    }
    Label {
        objectName: "agentState"
        anchors.centerIn: parent
        text: agent.loaded ? Lang.t.agent : Lang.t.loading_dots
        font.pixelSize: 18
        color: "#5B6475"
    }
}
