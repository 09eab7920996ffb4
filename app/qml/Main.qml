// The main window: a page stack that follows the router. Pages change
// without animation; a covered page stays alive underneath.
import QtQuick
import QtQuick.Controls
import Zelmio

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    visible: false
    title: Root.title

    function componentFor(page) {
        if (page.page === "NotFoundPage")
            return notFoundPage
        if (page.page === "RouterErrorPage")
            return routerErrorPage
        return placeholderPage
    }

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        pushEnter: Transition {}
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {}
        replaceEnter: Transition {}
        replaceExit: Transition {}
    }

    Connections {
        target: Router
        function onReplaced(page) {
            stack.clear(StackView.Immediate)
            stack.push(window.componentFor(page), { "entry": page }, StackView.Immediate)
        }
        function onPushed(page) {
            stack.push(window.componentFor(page), { "entry": page }, StackView.Immediate)
        }
        function onPopped() {
            stack.pop(StackView.Immediate)
        }
    }

    Component {
        id: placeholderPage
        PlaceholderPage {}
    }
    Component {
        id: notFoundPage
        NotFoundPage {}
    }
    Component {
        id: routerErrorPage
        RouterErrorPage {}
    }
}
