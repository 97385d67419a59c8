# Shell functions that run the real station under Xvfb: prepare a station folder, start the
# program, press START with a real mouse click, read the window's colours from a screenshot.
# Source this file; every process started here is ended by xs_cleanup.

XS_PIDS=()
XS_TITLE="DA Vureva : Osmire test V1.6"

xs_log() { printf '%s\n' "$*" >&2; }

# xs_wait SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS long.
xs_wait() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ]; then return 1; fi
    sleep 0.1
  done
}

xs_cleanup() {
  local pid
  for pid in "${XS_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${XS_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  XS_PIDS=()
  if [ -n "${XS_RUNTIME_DIR:-}" ]; then
    rm -rf "$XS_RUNTIME_DIR"
    XS_RUNTIME_DIR=""
    if [ -n "${XS_OUTER_RUNTIME_DIR:-}" ]; then
      export XDG_RUNTIME_DIR="$XS_OUTER_RUNTIME_DIR"
    else
      unset XDG_RUNTIME_DIR
    fi
  fi
}

# A private XDG_RUNTIME_DIR (mode 0700) for the programs started from here, made once per run
# and removed by xs_cleanup. Without one Qt falls back to a machine-wide /tmp/runtime-USER that
# every run would share (and says so on standard error).
xs_runtime_dir() {
  [ -n "${XS_RUNTIME_DIR:-}" ] && [ -d "$XS_RUNTIME_DIR" ] && return 0
  XS_OUTER_RUNTIME_DIR=${XDG_RUNTIME_DIR:-}
  XS_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/xs-runtime.XXXXXX") || return 1
  chmod 0700 "$XS_RUNTIME_DIR" || return 1
  export XDG_RUNTIME_DIR="$XS_RUNTIME_DIR"
}

# Starts a private X server (XS_SCREEN, default 1024x768) and exports DISPLAY, and the run's
# private XDG_RUNTIME_DIR (xs_runtime_dir). The server picks a free display number itself
# (-displayfd) and writes it to a private file once it listens, so two test runs at once never
# meet on one display. A server that has ended by the time it should answer (it lost a display
# to another server starting at the same moment) is started again.
xs_start_xvfb() {
  local attempt
  xs_runtime_dir || return 1
  for attempt in 1 2 3; do
    if xs_try_xvfb; then return 0; fi
  done
  return 1
}

xs_try_xvfb() {
  local file n="" pid
  file=$(mktemp "${TMPDIR:-/tmp}/xs-display.XXXXXX") || return 1
  Xvfb -displayfd 3 -screen 0 "${XS_SCREEN:-1024x768}x24" -nolisten tcp 3>"$file" >/dev/null 2>&1 &
  pid=$!
  XS_PIDS+=($pid)
  local end=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
    # The number is written with its newline in one write.
    if grep -q '^[0-9][0-9]*$' "$file" 2>/dev/null; then n=$(head -n 1 "$file"); break; fi
    sleep 0.1
  done
  rm -f "$file"
  if [ -z "$n" ]; then
    xs_log "Xvfb did not say which display it took"
    return 1
  fi
  export DISPLAY=":$n"
  if xs_wait 10 xdotool getdisplaygeometry && sleep 0.2 && kill -0 "$pid" 2>/dev/null; then
    XS_XVFB_PID=$pid
    return 0
  fi
  xs_log "Xvfb on :$n did not come up or has ended"
  kill "$pid" 2>/dev/null || true
  return 1
}

# xs_lock_dir DIR: the stations and tools started from here keep their adapter locks in DIR/locks
# (TALVANE_LOCK_DIR), a folder of this test run alone, removed with DIR.
xs_lock_dir() {
  mkdir -m 0700 -p "$1/locks" && export TALVANE_LOCK_DIR="$1/locks"
}

# xs_prepare_station DIR IMAGE_BYTES [COUNTER]: a settings file with site 1, PC 2 and the
# counter, a generated firmware image with its checksum, and a blank emulated module.
xs_prepare_station() {
  local dir=$1 size=$2 counter=${3:-1}
  mkdir -p "$dir/config/brenvik"
  local checksum
  checksum=$(python3 - "$dir/firmware.bin" "$size" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
data = bytes(((i * 31 + 7) ^ (i >> 9)) & 0xFF for i in range(size))
open(path, "wb").write(data)
x = 0
for b in data:
    x ^= b
print(x)
PY
)
  printf '[SECTION]\r\nBinary=firmware.bin\r\nChecksumBin=%s\r\n[INFO]\r\nMonth=0\r\nPCnumber=2\r\nCounter=%s\r\nProdSite=1\r\n' \
    "$checksum" "$counter" > "$dir/config/brenvik/osm106.ini"
  printf '# A blank module\nbase = 0x340\npresent = yes\nbuffer_size = 1024\nidentity =\n' \
    > "$dir/module.state"
}

# xs_start_station PROGRAM DIR [ARGUMENTS...]: the station with its profile and reports in DIR,
# on the emulated module DIR/module.state; waits for its window and sets XS_WINDOW.
xs_start_station() {
  local program=$1 dir=$2
  shift 2
  (cd "$dir" && XDG_CONFIG_HOME="$dir/config" TALVANE_ADAPTER="emulator:$dir/module.state" \
     exec "$program" "$@" >"$dir/station.log" 2>&1) &
  XS_PIDS+=($!)
  XS_STATION_PID=$!
  xs_await_window "$dir" && return 0
  # Seen with many X servers starting at once on one machine: a server that took its display
  # and answered, and then no new client could connect to it. Start both once more on a new one.
  grep -q "could not connect to display" "$dir/station.log" 2>/dev/null || return 1
  xs_log "starting the X server and the station once more"
  kill "${XS_XVFB_PID:-0}" 2>/dev/null || true
  xs_start_xvfb || return 1
  (cd "$dir" && XDG_CONFIG_HOME="$dir/config" TALVANE_ADAPTER="emulator:$dir/module.state" \
     exec "$program" "$@" >"$dir/station.log" 2>&1) &
  XS_PIDS+=($!)
  XS_STATION_PID=$!
  xs_await_window "$dir"
}

# xs_await_window DIR: waits for the station's window and sets XS_WINDOW; on failure shows the
# station's output (DIR/station.log).
xs_await_window() {
  if ! xs_wait 20 xdotool search --name "$XS_TITLE"; then
    xs_log "the station window did not appear on $DISPLAY (X server $(kill -0 "${XS_XVFB_PID:-0}" 2>/dev/null && echo running || echo ended)); its output:"
    cat "$1/station.log" >&2
    return 1
  fi
  XS_WINDOW=$(xdotool search --name "$XS_TITLE" | head -n 1)
  # Wait until the window has painted its first frame.
  sleep 0.3
}

# xs_check NAME EXPECTED ACTUAL: one check of a test script, counted in XS_PASSED/XS_FAILED.
XS_PASSED=0
XS_FAILED=0
xs_check() {
  if [ "$2" = "$3" ]; then
    XS_PASSED=$((XS_PASSED + 1))
  else
    XS_FAILED=$((XS_FAILED + 1))
    printf 'FAIL %s: expected [%s], got [%s]\n' "$1" "$2" "$3"
  fi
}

# The closing line of a test script, and its exit status.
xs_summary() {
  printf '%d passed, %d failed\n' "$XS_PASSED" "$XS_FAILED"
  [ "$XS_FAILED" -eq 0 ]
}

# xs_start_trapped_station PROGRAM DIR TRAP: the station on the hardware backend (TALVANE_ADAPTER
# unset), its real in/out instructions carried out on the emulated card DIR/module.state by the
# port trap TRAP (preloaded), without the right to real ports (CAP_SYS_RAWIO dropped), every
# access logged to DIR/trap.log.
xs_start_trapped_station() {
  local program=$1 dir=$2 trap=$3
  (cd "$dir" && unset TALVANE_ADAPTER && \
     exec setpriv --bounding-set -sys_rawio --inh-caps -sys_rawio \
       env XDG_CONFIG_HOME="$dir/config" LD_PRELOAD="$trap" TALVANE_PORT_TRAP="$dir/module.state" \
       TALVANE_PORT_TRAP_LOG="$dir/trap.log" "$program" >"$dir/station.log" 2>&1) &
  XS_PIDS+=($!)
  XS_STATION_PID=$!
  xs_await_window "$dir"
}

xs_stop_station() {
  kill "$XS_STATION_PID" 2>/dev/null || true
  wait "$XS_STATION_PID" 2>/dev/null || true
}

xs_screenshot() { import -window root "$1"; }

# xs_pixel FILE X Y: the colour at window coordinates X,Y as RRGGBB.
xs_pixel() {
  local file=$1 x=$(($2 + 321)) y=$(($3 + 187))
  convert "$file" -format "%[hex:p{$x,$y}]" info: | cut -c1-6
}

# The window colour, the status label's colour and each lamp's colour, in one line.
xs_read_window() {
  local file=$1 out n
  out="window=$(xs_pixel "$file" 8 8) label=$(xs_pixel "$file" 297 278) lamps="
  for n in $(seq 1 11); do out+="$(xs_pixel "$file" $((152 + 32 * (n - 1) + 16)) 236),"; done
  printf '%s\n' "${out%,}"
}

xs_window_colour() {
  local shot
  shot=$(mktemp --suffix=.png)
  xs_screenshot "$shot"
  xs_pixel "$shot" 8 8
  rm -f "$shot"
}

# Presses START with a real mouse click in the middle of the button.
xs_click_start() {
  xdotool mousemove --window "$XS_WINDOW" 329 162 click 1
}

# xs_wait_outcome [PREVIOUS] [SECONDS]: waits until the window shows an outcome colour (red
# or green) and prints it. When the window already showed an outcome colour PREVIOUS before
# START, the run's blue "WORKING" is waited for first.
xs_wait_outcome() {
  local previous=${1:-}; local limit=${2:-60}
  local end=$((SECONDS + limit)) c
  if [ "$previous" = "FF0000" ] || [ "$previous" = "008000" ]; then
    until [ "$(xs_window_colour)" = "0000FF" ]; do
      [ "$SECONDS" -lt "$end" ] || return 1
      sleep 0.05
    done
  fi
  while [ "$SECONDS" -lt "$end" ]; do
    c=$(xs_window_colour)
    if [ "$c" = "FF0000" ] || [ "$c" = "008000" ]; then
      # The outcome is painted once the run has returned to the event loop.
      sleep 0.3
      printf '%s\n' "$c"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Asks the station's window to close, as a window manager does for its close button or
# Alt+F4: a WM_DELETE_WINDOW message.
xs_close_request() {
  python3 - "$XS_WINDOW" <<'PY'
import ctypes, sys
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                           ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

display = x11.XOpenDisplay(None)
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.xclient.data[1] = 0  # CurrentTime
x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
PY
}
