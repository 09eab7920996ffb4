// Line icons of the connection screens, drawn in place like Icon.
import QtQuick

Canvas {
    id: icon
    property string name: ""
    property color color: "#2F6BFF"
    implicitWidth: 20
    implicitHeight: 20
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        var ctx = getContext("2d")
        var w = width, h = height
        ctx.reset()
        ctx.strokeStyle = color
        ctx.fillStyle = color
        ctx.lineWidth = Math.max(1.5, w / 11)
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        if (name === "chevron") {
            ctx.beginPath(); ctx.moveTo(w * 0.38, h * 0.2); ctx.lineTo(w * 0.68, h * 0.5); ctx.lineTo(w * 0.38, h * 0.8); ctx.stroke()
        } else if (name === "settings") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.16, 0, Math.PI * 2); ctx.stroke()
            for (var i = 0; i < 8; ++i) {
                var a = i * Math.PI / 4
                ctx.beginPath()
                ctx.moveTo(w * 0.5 + Math.cos(a) * w * 0.28, h * 0.5 + Math.sin(a) * h * 0.28)
                ctx.lineTo(w * 0.5 + Math.cos(a) * w * 0.42, h * 0.5 + Math.sin(a) * h * 0.42)
                ctx.stroke()
            }
        } else if (name === "refresh") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.34, Math.PI * 0.15, Math.PI * 1.75); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.86, h * 0.18); ctx.lineTo(w * 0.84, h * 0.42); ctx.lineTo(w * 0.6, h * 0.38); ctx.stroke()
        } else if (name === "bolt") {
            ctx.beginPath(); ctx.moveTo(w * 0.58, h * 0.06); ctx.lineTo(w * 0.22, h * 0.56); ctx.lineTo(w * 0.48, h * 0.56)
            ctx.lineTo(w * 0.4, h * 0.94); ctx.lineTo(w * 0.78, h * 0.42); ctx.lineTo(w * 0.52, h * 0.42); ctx.closePath(); ctx.fill()
        } else if (name === "speed") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.62, w * 0.38, Math.PI, 0); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.62); ctx.lineTo(w * 0.72, h * 0.36); ctx.stroke()
        } else if (name === "cart") {
            ctx.beginPath(); ctx.moveTo(w * 0.08, h * 0.18); ctx.lineTo(w * 0.22, h * 0.18); ctx.lineTo(w * 0.32, h * 0.66)
            ctx.lineTo(w * 0.82, h * 0.66); ctx.lineTo(w * 0.9, h * 0.32); ctx.lineTo(w * 0.26, h * 0.32); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.38, h * 0.84, w * 0.07, 0, Math.PI * 2); ctx.fill()
            ctx.beginPath(); ctx.arc(w * 0.76, h * 0.84, w * 0.07, 0, Math.PI * 2); ctx.fill()
        } else if (name === "share") {
            ctx.beginPath(); ctx.arc(w * 0.75, h * 0.22, w * 0.12, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.25, h * 0.5, w * 0.12, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.75, h * 0.78, w * 0.12, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.36, h * 0.44); ctx.lineTo(w * 0.64, h * 0.28)
            ctx.moveTo(w * 0.36, h * 0.56); ctx.lineTo(w * 0.64, h * 0.72); ctx.stroke()
        } else if (name === "route") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.1, h * 0.5); ctx.lineTo(w * 0.9, h * 0.5)
            ctx.moveTo(w * 0.5, h * 0.1); ctx.bezierCurveTo(w * 0.25, h * 0.35, w * 0.25, h * 0.65, w * 0.5, h * 0.9)
            ctx.moveTo(w * 0.5, h * 0.1); ctx.bezierCurveTo(w * 0.75, h * 0.35, w * 0.75, h * 0.65, w * 0.5, h * 0.9); ctx.stroke()
        } else if (name === "shield") {
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.08); ctx.lineTo(w * 0.86, h * 0.22); ctx.lineTo(w * 0.8, h * 0.6)
            ctx.lineTo(w * 0.5, h * 0.92); ctx.lineTo(w * 0.2, h * 0.6); ctx.lineTo(w * 0.14, h * 0.22); ctx.closePath(); ctx.stroke()
        } else if (name === "lines") {
            ctx.beginPath(); ctx.moveTo(w * 0.2, h * 0.28); ctx.lineTo(w * 0.8, h * 0.28)
            ctx.moveTo(w * 0.2, h * 0.5); ctx.lineTo(w * 0.8, h * 0.5); ctx.moveTo(w * 0.2, h * 0.72); ctx.lineTo(w * 0.8, h * 0.72); ctx.stroke()
        } else if (name === "plus") {
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.18); ctx.lineTo(w * 0.5, h * 0.82); ctx.moveTo(w * 0.18, h * 0.5); ctx.lineTo(w * 0.82, h * 0.5); ctx.stroke()
        } else if (name === "send") {
            ctx.beginPath(); ctx.moveTo(w * 0.1, h * 0.45); ctx.lineTo(w * 0.9, h * 0.12); ctx.lineTo(w * 0.62, h * 0.9)
            ctx.lineTo(w * 0.46, h * 0.56); ctx.closePath(); ctx.fill()
        } else if (name === "close") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.36, h * 0.36); ctx.lineTo(w * 0.64, h * 0.64); ctx.moveTo(w * 0.64, h * 0.36); ctx.lineTo(w * 0.36, h * 0.64); ctx.stroke()
        } else if (name === "person") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.34, w * 0.18, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.98, w * 0.36, Math.PI * 1.1, Math.PI * 1.9); ctx.stroke()
        }
    }
}
