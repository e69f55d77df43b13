#!/usr/bin/env bash
# The window program from the package, driven as a person would, on the X
# display that xvfb-run gives it (scripts/package_test.sh): it shows its
# window, a click on Start runs the tunnel (a datagram comes back through it),
# a screenshot of the screen is taken, a click on Stop ends the tunnel, and
# closing the window ends the program. QM_TOKEN and QM_BASE_URL come from the
# caller.
#
# With DESKTOP_ENTRY (the installed quillmere-tunnel.desktop) it also checks
# that the window's class is the entry's StartupWMClass, by which a dock
# matches the window to its entry and icon.
#
#   package_window.sh UDP_UI SCREENSHOT PUBLIC_PORT [DESKTOP_ENTRY]
set -uo pipefail

ui=$1 shot=$2 public_port=$3 entry=${4:-}
lib=$(cd "$(dirname "$0")/lib" && pwd)

# No favicon files here: the window falls back to the installed icon.
cd "$(mktemp -d)" || exit 1
"$ui" &
pid=$!
trap 'kill "$pid" 2>/dev/null' EXIT

win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quillmere Tunnel$' | head -n 1)
if [ -z "$win" ]; then
  echo "window: no window named Quillmere Tunnel appeared" >&2
  exit 1
fi
echo "window: $win"
eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window: ${WIDTH}x${HEIGHT} at $X,$Y"
sleep 1

status=0
if [ -n "$entry" ]; then
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  # WM_CLASS(STRING) = "instance", "class"
  class=$(xprop -id "$win" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
  if [ -n "$wm_class" ] && [ "$class" = "$wm_class" ]; then
    echo "window: its class $class is the menu entry's StartupWMClass"
  else
    echo "window: its class is '$class', the menu entry's StartupWMClass '$wm_class'" >&2
    status=1
  fi
fi

# Start and Stop sit side by side under the token field and Auto Renew: the
# middle of Start at 14 % of the window's width and 32 % of its height, Stop
# at 37 % (the window's size follows its font; the proportions stay).
click() {  # percent of the width, percent of the height
  xdotool mousemove --window "$win" $((WIDTH * $1 / 100)) $((HEIGHT * $2 / 100)) click 1
}

echoed() {
  python3 "$lib/udp_echoed.py" "$public_port" "through the window's tunnel"
}

click 14 32
if echoed; then
  echo "window: Start ran the tunnel; a datagram came back through it"
else
  echo "window: after Start no datagram came back through the tunnel" >&2
  status=1
fi
sleep 0.5
import -window root "$shot" && echo "window: screenshot $shot"
click 37 32
sleep 1
# Close the window as a window manager's close button does: a
# WM_DELETE_WINDOW message (Xvfb has no window manager to send it).
python3 - "$win" <<'PY'
import ctypes, ctypes.util, sys

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 16)]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("window: no X display")
window = int(sys.argv[1])
event = ClientMessage()
event.type = 33  # ClientMessage
event.window = window
event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.format = 32
event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.data[1] = 0  # CurrentTime
x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
PY
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "window: still running after its window was closed" >&2
  status=1
else
  wait "$pid"
  code=$?
  echo "window: closed, exit status $code"
  [ "$code" -eq 0 ] || status=1
fi
exit $status
