# Shared by the setup, run and test scripts. Sourced, never run.

: "${root:?common.sh needs \$root}"

# Everything cached between runs lives outside the clone.
KELVARON_CACHE=${KELVARON_CACHE:-/var/cache/kelvaron}
export KELVARON_DEPS_ROOT=${KELVARON_DEPS_ROOT:-$KELVARON_CACHE/deps}
export CCACHE_DIR=${CCACHE_DIR:-$KELVARON_CACHE/ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Hits across clones and work trees: paths below the root count as relative,
# and the working folder is not part of the hash.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export KELVARON_BUILD=${KELVARON_BUILD:-$root/build}

log() { printf '[kelvaron] %s\n' "$*" >&2; }

jobs_count() { echo "${KELVARON_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# The folder build-deps.sh installed the dependencies into (printed by it).
deps_prefix() { bash "$root/scripts/build-deps.sh" --print-prefix; }

# KELVARON_BENCH=ON adds the benchmarks to the build (scripts/bench.sh);
# the test run leaves them out.
configure_and_build() {
  local prefix bench=${KELVARON_BENCH:-OFF}
  prefix=$(deps_prefix)
  if [[ -f "$KELVARON_BUILD/build.ninja" ]] &&
     ! grep -qx "KELVARON_BENCH:BOOL=$bench" "$KELVARON_BUILD/CMakeCache.txt" 2>/dev/null; then
    cmake -DKELVARON_BENCH="$bench" "$KELVARON_BUILD" >/dev/null
  fi
  # A build folder configured before the Release type.
  if [[ -f "$KELVARON_BUILD/build.ninja" ]] &&
     ! grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$KELVARON_BUILD/CMakeCache.txt" 2>/dev/null; then
    cmake -DCMAKE_BUILD_TYPE=Release "$KELVARON_BUILD" >/dev/null
  fi
  if [[ ! -f "$KELVARON_BUILD/build.ninja" ]]; then
    log "configuring in $KELVARON_BUILD"
    cmake -S "$root" -B "$KELVARON_BUILD" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release \
      -DKELVARON_DEPS_PREFIX="$prefix" -DKELVARON_BENCH="$bench" \
      -DKELVARON_TEST_BUILD="${KELVARON_TEST_BUILD:-OFF}" -DKELVARON_TESTS="${KELVARON_TEST_BUILD:-OFF}" >/dev/null
  fi
  log "building"
  cmake --build "$KELVARON_BUILD" -j "$(jobs_count)"
}

# --- Wine ----------------------------------------------------------------
# A private prefix per run, a persistent wineserver detached from our pipes,
# and Xvfb on a free display. Callers set KELVARON_RUN_DIR first and call
# wine_env_stop from an EXIT trap. With "resume", a prefix that was booted
# before with this very recipe (an instance that run.sh starts again) only
# gets its server and services: the boot's changes are in it already, and
# Wine updates a prefix itself after an upgrade of Wine.

wine_env_start() {
  wine_env_export
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$WINEPREFIX"
  if [[ -z "${DISPLAY:-}" || "${KELVARON_OWN_XVFB:-1}" == 1 ]]; then
    xvfb_start "$KELVARON_RUN_DIR/xvfb" || return 1
  fi
  if [[ ${1:-} == resume && -f $WINEPREFIX/.kelvaron-boot && $(cat "$WINEPREFIX/.kelvaron-boot") == "$(wine_boot_stamp)" ]]; then
    setsid wineserver -p </dev/null >/dev/null 2>&1 || true
    WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot </dev/null >/dev/null 2>&1 || true
    return 0
  fi
  wine_prefix_boot "$WINEPREFIX"
}

# What a prefix is booted with: the Wine version, the switches and DPI the
# boot reads, and the boot's own steps. wine_prefix_boot leaves it in the
# prefix's .kelvaron-boot.
wine_boot_stamp() {
  {
    wine --version 2>/dev/null
    echo "dpi=${1:-} test=${KELVARON_TEST_BUILD:-OFF} bench=${KELVARON_BENCH:-OFF}"
    declare -f wine_prefix_boot wine_user_folders_own client_animation_off d3d_worker_thread_off wine_server_restart
  } | sha256sum | cut -d' ' -f1
}

# Direct3D under Wine draws with Mesa's software renderer. With
# GL_ARB_buffer_storage Wine's buffer allocator sets up a 64 MiB buffer for
# every Direct3D device, which every window drawn through Direct2D has: a few
# hundred megabytes for the windows of a session (one session window's
# process held 238 MB with it, 110 without), and seconds each on a loaded
# machine. Without the extension Wine keeps plain buffer objects and draws the
# same pictures.
mesa_buffer_storage_off() {
  if [[ ${MESA_EXTENSION_OVERRIDE:-} != *-GL_ARB_buffer_storage* ]]; then
    export MESA_EXTENSION_OVERRIDE="${MESA_EXTENSION_OVERRIDE:+$MESA_EXTENSION_OVERRIDE }-GL_ARB_buffer_storage"
  fi
}

# The environment of every wine call in KELVARON_RUN_DIR's prefix. Wine's and
# its libraries' own files stay in the run folder too, out of the user's home:
# the trash, font and shader caches, the menu entries Wine's first boot
# writes, PulseAudio's client state.
wine_env_export() {
  : "${KELVARON_RUN_DIR:?}"
  export WINEPREFIX="$KELVARON_RUN_DIR/prefix" WINEDEBUG=-all WINEARCH=win64
  export XDG_DATA_HOME="$KELVARON_RUN_DIR/xdg" XDG_CACHE_HOME="$KELVARON_RUN_DIR/cache"
  export XDG_CONFIG_HOME="$KELVARON_RUN_DIR/config"
  # Mesa's compiled shaders are worth keeping between runs, with the other
  # caches.
  export MESA_SHADER_CACHE_DIR=${MESA_SHADER_CACHE_DIR:-$KELVARON_CACHE/mesa-shaders}
  export TZ=${TZ:-UTC} LANG=${LANG:-C.UTF-8}
  mesa_buffer_storage_off
  # Wine's menu builder writes Linux menu entries for every shortcut and
  # protocol the programs register, a process start each time; nothing here
  # reads them.
  if [[ ${WINEDLLOVERRIDES:-} != *winemenubuilder* ]]; then
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
  fi
}

# Starts an Xvfb on a free display and exports DISPLAY for it; its pid goes
# to <stem>.pid (xvfb_stop ends it), its display number to <stem>.display.
xvfb_start() {
  local stem=${1:?stem}
  # Xvfb picks a free display itself and writes its number to the fd.
  local fifo="$stem.display"
  : >"$fifo"
  # Without the 10-bit colour configurations the server offers 480 GLX frame
  # buffer configurations rather than 840; Wine's Direct3D walks them all for
  # every device it makes (one per window), and nothing here draws in 10 bits.
  # Mesa reads the option from the server's environment (clients given it
  # print a notice on standard error).
  allow_rgb10_configs=false Xvfb -displayfd 3 -screen 0 "${KELVARON_XVFB_SCREEN:-1920x1080x24}" -nolisten tcp 3>"$fifo" >"$stem.log" 2>&1 &
  echo $! >"$stem.pid"
  x_display_wait "$stem" "Xvfb did not start"
}

# Starts Xephyr, an X server shown as a window titled TITLE on the display
# REAL, on a free display; DISPLAY, <stem>.pid and <stem>.display as
# xvfb_start sets them (xvfb_stop ends it).
xephyr_start() {
  local stem=${1:?stem} real=${2:?display} title=${3:?title}
  local fifo="$stem.display"
  : >"$fifo"
  DISPLAY=$real allow_rgb10_configs=false Xephyr -displayfd 3 -screen "${KELVARON_XEPHYR_SCREEN:-1280x800}" \
    -title "$title" -resizeable -nolisten tcp 3>"$fifo" >"$stem.log" 2>&1 &
  echo $! >"$stem.pid"
  x_display_wait "$stem" "Xephyr did not start on $real"
}

# Waits for the X server started for STEM to write its display number to
# <stem>.display and exports DISPLAY; false, with WHAT and its log, when it
# does not within 10 s.
x_display_wait() {
  local stem=$1 what=$2 fifo="$1.display" i
  for i in $(seq 1 200); do
    [[ -s "$fifo" ]] && break
    sleep 0.05
  done
  [[ -s "$fifo" ]] || { log "$what"; cat "$stem.log" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$fifo" | tr -d '[:space:]')"
}

xvfb_stop() {
  local stem=${1:?stem} pid i
  if [[ -f "$stem.pid" ]]; then
    pid=$(cat "$stem.pid")
    # Waited for (5 s, then killed): until the server has ended, its socket
    # stays, and a server started meanwhile (a run.sh started again at once)
    # takes the display number its lock file no longer holds and loses the
    # socket to the ending one.
    if kill "$pid" 2>/dev/null; then
      for i in $(seq 1 100); do
        process_alive "$pid" || break
        sleep 0.05
      done
      process_alive "$pid" && kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$stem.pid"
  fi
  return 0
}

# Whether process PID runs (a zombie, ended and not yet reaped, does not).
process_alive() {
  local state
  state=$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

# Boots the prefix in WINEPREFIX with a persistent, detached wineserver and
# the interface font replacements. With a DPI argument the prefix reports that
# DPI (the next wineserver reads it, so the server is started again).
wine_prefix_boot() {
  local prefix=$1 dpi=${2:-}
  mkdir -p "$prefix"
  WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" setsid wineserver -p </dev/null >/dev/null 2>&1
  # Not "wineboot -i": in an empty prefix Wine runs its own first boot as
  # well, and the two start two service managers, each answering some of the
  # callers from its own list of services.
  WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot -u </dev/null >/dev/null 2>&1 || true
  wine_user_folders_own "$prefix"
  # Interface font families resolve to installed fonts.
  local r='HKCU\Software\Wine\Fonts\Replacements'
  local pair
  for pair in 'Microsoft YaHei UI=WenQuanYi Micro Hei' 'Microsoft YaHei=WenQuanYi Micro Hei' \
              'Segoe UI=DejaVu Sans' 'Consolas=DejaVu Sans Mono'; do
    WINEPREFIX=$prefix wine reg add "$r" /v "${pair%%=*}" /t REG_SZ /d "${pair#*=}" /f </dev/null >/dev/null 2>&1 || true
  done
  # Text the system draws in its own dialogs (message boxes, in Tahoma) falls
  # back to the CJK font for the glyphs Tahoma lacks, as on a Chinese Windows;
  # without it their Chinese texts come out as boxes.
  WINEPREFIX=$prefix wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v Tahoma \
    /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f </dev/null >/dev/null 2>&1 || true
  # Wine's HID bus asks SDL for game controllers every millisecond, a sixth
  # of a core on a loaded machine for devices nothing here has.
  WINEPREFIX=$prefix wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' \
    /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1 || true
  # The test host program makes a Direct3D device only to ask for desktop
  # duplication, which Wine does not have: with the OpenGL renderer that device
  # costs Mesa's shader compiler a second or two of CPU in every session. Wine's
  # renderer without 3D gives the same answer and the same GDI capture; the
  # media tests keep the real devices of their own programs.
  WINEPREFIX=$prefix wine reg add 'HKCU\Software\Wine\AppDefaults\host_program.exe\Direct3D' /v renderer \
    /t REG_SZ /d no3d /f </dev/null >/dev/null 2>&1 || true
  # The benchmarks' references of the host's capture capture as it does.
  if [[ "${KELVARON_BENCH:-OFF}" == ON ]]; then
    local reference
    for reference in capture_encode_reference.exe bench_capture_pipeline.exe; do
      WINEPREFIX=$prefix wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$reference\\Direct3D" /v renderer \
        /t REG_SZ /d no3d /f </dev/null >/dev/null 2>&1 || true
    done
  fi
  # No program's windows go to a window manager: Wine hands a window that was
  # ever active to the manager, and when such a window is hidden or destroyed
  # it waits up to two seconds for a manager the test display does not have.
  # That cost every program with a tray icon (Wine's desktop, explorer.exe,
  # owns their windows) and every test window closed two seconds.
  WINEPREFIX=$prefix wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed \
    /t REG_SZ /d N /f </dev/null >/dev/null 2>&1 || true
  # Except the window the input tests click into: over it unmanaged, Wine
  # left the X pointer where it was when the host injected a move.
  WINEPREFIX=$prefix wine reg add 'HKCU\Software\Wine\AppDefaults\input_recorder.exe\X11 Driver' /v Managed \
    /t REG_SZ /d Y /f </dev/null >/dev/null 2>&1 || true
  # A crash in a test program ends it with Wine's backtrace on standard error
  # rather than a crash window that waits on the headless display for a click.
  WINEPREFIX=$prefix wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    </dev/null >/dev/null 2>&1 || true
  if [[ -n $dpi ]]; then
    WINEPREFIX=$prefix wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
      </dev/null >/dev/null 2>&1 || { log "$prefix: could not set $dpi DPI (LogPixels)"; return 1; }
  fi
  if [[ ${KELVARON_TEST_BUILD:-OFF} == ON ]]; then
    client_animation_off "$prefix"
    d3d_worker_thread_off "$prefix"
  fi
  # They take effect with the next server and its drivers.
  wine_server_restart "$prefix"
  wine_boot_stamp "$dpi" >"$prefix/.kelvaron-boot"
}

# The user's folder in PREFIX (drive_c/users/<name>, without a slash).
wine_user_dir() {
  local dir
  dir=$(ls -d "$1"/drive_c/users/*/ 2>/dev/null | grep -v '/Public/$' | head -n 1)
  echo "${dir%/}"
}

# Wine links the profile's Desktop, Documents, Downloads, Pictures, Music and
# Videos to the Linux home folder. Each prefix here stands for a computer of
# its own: they become folders inside it, so that what a program saves there
# (a received file, a screenshot) stays in its prefix, apart from the user's
# home and from every other prefix. Wine leaves real folders as they are.
wine_user_folders_own() {
  local user folder
  user=$(wine_user_dir "$1")
  [[ -n $user ]] || { log "no user folder in $1"; return 1; }
  for folder in Desktop Documents Downloads Pictures Music Videos; do
    if [[ -L $user/$folder ]]; then
      rm -f "$user/$folder"
    fi
    mkdir -p "$user/$folder"
  done
}

# The test desktop has the system's client-area animation off: a spinner or a
# fade then rests on its last frame instead of repainting its window through
# Wine's software renderer thirty times a second beside every test that waits.
# The tests of motion turn it on for themselves (kvtest::AnimationsOn).
client_animation_off() {
  local prefix=$1 key='HKCU\Control Panel\Desktop' mask
  mask=$(WINEPREFIX=$prefix wine reg query "$key" /v UserPreferencesMask </dev/null 2>/dev/null |
    tr -d '\r' | awk '$1 == "UserPreferencesMask" { print $3 }')
  if [[ ! $mask =~ ^[0-9A-Fa-f]{10,}$ ]]; then
    log "the prefix has no UserPreferencesMask: client-area animation stays on"
    return 0
  fi
  # Bit 1 of the fifth byte is client-area animation.
  mask=${mask:0:8}$(printf '%02x' $(( 0x${mask:8:2} & ~0x02 )))${mask:10}
  WINEPREFIX=$prefix wine reg add "$key" /v UserPreferencesMask /t REG_BINARY /d "$mask" /f \
    </dev/null >/dev/null 2>&1 || true
}

# Direct3D in the test desktop runs on the calling thread. Wine otherwise
# hands each device's work to a thread of its own, which spins on the CPU
# between commands, and the caller spins too while it waits for a frame: a
# test window cost half again as much CPU that way on two loaded cores (the
# software renderer's work is the same either way).
d3d_worker_thread_off() {
  WINEPREFIX=$1 wine reg add 'HKCU\Software\Wine\Direct3D' /v csmt /t REG_DWORD /d 0 /f \
    </dev/null >/dev/null 2>&1 || true
}

# Ends PREFIX's server and starts a new one with its services. Waits for the
# old server to be gone, or the new one cannot start and the first test would
# start a server (and services) holding its output.
wine_server_restart() {
  local prefix=$1
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$prefix wineserver -w </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" setsid wineserver -p </dev/null >/dev/null 2>&1
  WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot </dev/null >/dev/null 2>&1 || true
}

# Makes PREFIX a copy of BASE, a prefix wine_prefix_boot booted and whose
# server is running (its registry files were written when that server was
# started again), and starts its own server; with a DPI argument it reports
# that DPI. A quarter of the CPU a boot from nothing takes.
wine_prefix_copy() {
  local base=$1 prefix=$2 dpi=${3:-}
  rm -rf "$prefix"
  cp -a "$base" "$prefix"
  WINEPREFIX=$prefix setsid wineserver -p </dev/null >/dev/null 2>&1
  if [[ -n $dpi ]]; then
    rm -f "$prefix/.kelvaron-boot"
    WINEPREFIX=$prefix wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
      </dev/null >/dev/null 2>&1 || { log "$prefix: could not set $dpi DPI (LogPixels)"; return 1; }
    wine_server_restart "$prefix"
  else
    WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot </dev/null >/dev/null 2>&1 || true
  fi
}

wine_env_stop() {
  if [[ -n "${WINEPREFIX:-}" ]]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
  fi
  # The further desktops that tests/fixtures/desktop/run.sh boots on first use.
  local desktop
  if [[ -n "${KELVARON_RUN_DIR:-}" ]]; then
    for desktop in 144 b c; do
      if [[ -d "$KELVARON_RUN_DIR/prefix$desktop" ]]; then
        WINEPREFIX=$KELVARON_RUN_DIR/prefix$desktop wineserver -k </dev/null >/dev/null 2>&1 || true
      fi
    done
    xvfb_stop "$KELVARON_RUN_DIR/xvfb"
    for desktop in 144 b c; do
      xvfb_stop "$KELVARON_RUN_DIR/xvfb$desktop"
    done
  fi
}
