#pragma once

// Every fixed text the window shows and the status dot's colours, in one
// place: the captions and buttons, the stage texts next to the dot, and the
// titles and texts of its message boxes. The traffic tooltip's wording is
// composed in traffic_text.hpp; the error texts come from the run, and the
// stage texts the window shares with the engine are the engine's.

#include "engine/run/engine_texts.hpp"

#include <QString>

#include <string_view>

namespace qm::window_text {

// One of the engine's texts (engine_texts.hpp, UTF-8) as the window shows it.
inline QString from_engine(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline const QString WINDOW_TITLE = QStringLiteral("Quillmere Tunnel");

// Captions and controls, top to bottom.
inline const QString TOKEN_CAPTION = QStringLiteral("Tunnel token:");
inline const QString AUTO_RENEW = QStringLiteral("Auto Renew");
inline const QString START = QStringLiteral("Start");
inline const QString STOP = QStringLiteral("Stop");
inline const QString SERVER_DETAILS = QStringLiteral("Server details");
inline const QString SERVER_ADDRESS_CAPTION = QStringLiteral("Server address:");
inline const QString SERVER_IP_CAPTION = QStringLiteral("Server IP + port:");
inline const QString COPY = QStringLiteral("Copy");
inline const QString PUBLIC_PORT_CAPTION = QStringLiteral("Public port:");
inline const QString LOCAL_PORT_CAPTION = QStringLiteral("Local port:");
inline const QString LAST_HELLO_CAPTION = QStringLiteral("Last HELLO:");

// The peers part below, shown while its toggle is ticked: the toggle, the
// column headers, and the Copy button and menu action (COPY) for the
// selected rows.
inline const QString PEERS_TOGGLE = QStringLiteral("Peers");
inline const QString PEER_REMOTE = QStringLiteral("Remote");
inline const QString PEER_SEEN_AS = QStringLiteral("Seen as");
inline const QString PEER_SEEN_AS_TIP =
    QStringLiteral("The address the local server sees the peer's datagrams come from");
inline const QString PEER_TO_LOCAL = QStringLiteral("To local");
inline const QString PEER_TO_REMOTE = QStringLiteral("To remote");
inline const QString PEER_LAST_ACTIVE = QStringLiteral("Last active");
inline const QString PEER_TRAFFIC_TIP = QStringLiteral("Datagrams (bytes)");

// Stage texts beside the dot.
inline const QString STAGE_IDLE = QStringLiteral("Idle");
inline const QString STAGE_RUNNING = from_engine(engine_text::STAGE_RUNNING);
inline const QString STAGE_WORKING = QStringLiteral("Working...");
inline const QString STAGE_ERROR = QStringLiteral("Error");
inline const QString STAGE_STARTING = QStringLiteral("Starting...");
inline const QString STAGE_STOPPING = from_engine(engine_text::STAGE_STOPPING);
inline const QString STAGE_COPIED = QStringLiteral("Copied!");

// The lines under the status row: a warning that holds, and the last
// error once its dialog is closed.
inline QString held_warning(const QString& message, const QString& since)
{
    return message + QStringLiteral(" (since ") + since + u')';
}
inline const QString LAST_ERROR_CAPTION = QStringLiteral("Last error:");

// The tray icon's menu (with START and STOP) and the first line of its
// tooltip, "Quillmere Tunnel: Running".
inline const QString TRAY_SHOW = QStringLiteral("Show window");
inline const QString TRAY_QUIT = QStringLiteral("Quit");
inline QString tray_heading(const QString& stage)
{
    return WINDOW_TITLE + QStringLiteral(": ") + stage;
}

// Message boxes.
inline const QString MISSING_TOKEN_TITLE = QStringLiteral("Missing token");
inline const QString MISSING_TOKEN_TEXT = QStringLiteral("Paste your tunnel token first.");
inline const QString QUIT_TITLE = QStringLiteral("Quit");
inline const QString QUIT_QUESTION = QStringLiteral("Tunnel is running. Stop and quit?");
inline const QString TUNNEL_ERROR_TITLE = QStringLiteral("Tunnel error");

// The status dot, as "#rrggbb": grey while idle (and for an unknown state),
// green while running, yellow while starting or stopping, red on an error.
inline const QString DOT_IDLE = QStringLiteral("#999999");
inline const QString DOT_RUNNING = QStringLiteral("#2ecc71");
inline const QString DOT_BUSY = QStringLiteral("#f1c40f");
inline const QString DOT_ERROR = QStringLiteral("#e74c3c");

}  // namespace qm::window_text
