#!/usr/bin/env bash
# Install tests: the project installed into a scratch prefix, used from outside as a user would.
#
#   install_test.sh STEP
#
# Steps (each one ctest test; "install" runs first and the others use what it installed):
#   install         cmake --install into the prefix; every file in its place, the soname right
#   find-package    the example built with CMake and find_package(zarn), run against zarnsim
#   pkg-config      the example compiled with `pkg-config --cflags --libs zarn` only, run the same
#   in-tree         the example the project built, run the same
#   man-page        the installed page renders with `man -l` without warnings, and documents
#                   every option of the tool's help screens, its exit statuses and every
#                   environment variable the library reads
#
# Settings come from the environment (set by tests/install/CMakeLists.txt): ZARN_BUILD_DIR,
# ZARN_SOURCE_DIR, ZARN_PREFIX, ZARN_LIBDIR, ZARN_BINDIR, ZARN_INCLUDEDIR, ZARN_MANDIR,
# ZARN_VERSION, ZARN_SOVERSION, ZARN_CC, ZARN_GENERATOR, ZARN_MAKE_PROGRAM, ZARN_EXAMPLE_FLAGS
# (extra compile and link flags of a sanitizer build) and ZARN_TEST_TIMEOUT_SCALE.
set -euo pipefail

step=${1:?usage: install_test.sh STEP}
scale=${ZARN_TEST_TIMEOUT_SCALE:-1}
bound=$((30 * scale))
prefix=$ZARN_PREFIX
libdir=$prefix/$ZARN_LIBDIR
work=$ZARN_BUILD_DIR/tests/install/work-$step

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The simulator on a free loopback port, publishing a stream of demo events; sets sim_port.
start_simulator() {
  coproc SIM { exec "$ZARN_BUILD_DIR/testserver/zarnsim" --port 0 --quiet --demo 50; }
  sim_pid=$SIM_PID
  local first=""
  read -r -t "$bound" first <&"${SIM[0]}" || fail "zarnsim did not start"
  [[ $first =~ ^zarnsim\ listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]] || fail "zarnsim said: $first"
  sim_port=${BASH_REMATCH[1]}
}

# Runs an example program against the simulator: it must log in, subscribe with a selector and
# print the wanted number of events, each one that the selector lets through.
run_example() {
  local program=$1 wanted=3
  [ -x "$program" ] || fail "$program was not built"
  start_simulator
  local out=$work/example.out status=0
  timeout "$bound" "$program" -server "tcp://127.0.0.1:$sim_port" -topic '$sys.monitor.>' \
    -selector "target_dest_name = 'orders'" -count "$wanted" >"$out" 2>&1 || status=$?
  cat "$out"
  [ "$status" -eq 0 ] || fail "$program exited with status $status"
  grep -qxF "subscribed to \$sys.monitor.> with selector target_dest_name = 'orders'" "$out" ||
    fail "no subscription line"
  local count
  count=$(grep -cE '^message [0-9]+ on \$sys\.monitor\.' "$out" || true)
  [ "$count" -eq "$wanted" ] || fail "$count events printed, $wanted wanted"
  # Each printed event is followed by its rendering, which shows its properties: the selector
  # (applied by the server to the compiled form the library sent) must have let only these pass.
  local rendered matching
  rendered=$(grep -cE '^[A-Za-z]*Message=\{' "$out" || true)
  matching=$(grep -cF "\"target_dest_name\"={string:'orders'}" "$out" || true)
  [ "$rendered" -eq "$wanted" ] || fail "$rendered events rendered, $wanted wanted"
  [ "$matching" -eq "$wanted" ] || fail "only $matching of $wanted events have target_dest_name 'orders'"
}

# The program must load libqen.so through its soname, not carry the library inside.
check_links_shared() {
  grep -qF "Shared library: [libqen.so.$ZARN_SOVERSION]" <<<"$(readelf -d "$1")" ||
    fail "$1 does not load libqen.so.$ZARN_SOVERSION"
}

rm -rf "$work"
mkdir -p "$work"

case $step in
  install)
    rm -rf "$prefix"
    cmake --install "$ZARN_BUILD_DIR" --prefix "$prefix" >"$work/install.log" || {
      cat "$work/install.log"
      fail "cmake --install failed"
    }
    lib=$libdir/libqen.so.$ZARN_VERSION
    [ -f "$lib" ] || fail "missing $lib"
    [ "$(readlink "$libdir/libqen.so.$ZARN_SOVERSION")" = "libqen.so.$ZARN_VERSION" ] ||
      fail "libqen.so.$ZARN_SOVERSION does not point at libqen.so.$ZARN_VERSION"
    [ "$(readlink "$libdir/libqen.so")" = "libqen.so.$ZARN_SOVERSION" ] ||
      fail "libqen.so does not point at libqen.so.$ZARN_SOVERSION"
    grep -qF "Library soname: [libqen.so.$ZARN_SOVERSION]" <<<"$(readelf -d "$lib")" || fail "wrong soname"
    for header in "$ZARN_SOURCE_DIR"/include/zarn/*.h; do
      cmp -s "$header" "$prefix/$ZARN_INCLUDEDIR/zarn/$(basename "$header")" ||
        fail "header $(basename "$header") not installed"
    done
    for file in "$libdir/cmake/zarn/zarnConfig.cmake" "$libdir/cmake/zarn/zarnConfigVersion.cmake" \
      "$libdir/cmake/zarn/zarnTargets.cmake" "$libdir/pkgconfig/zarn.pc" \
      "$prefix/$ZARN_MANDIR/man1/zarnmonitor.1"; do
      [ -f "$file" ] || fail "missing $file"
    done
    # The pkg-config file names the prefix it was installed to, not the configured one.
    grep -qxF "prefix=$prefix" "$libdir/pkgconfig/zarn.pc" || fail "zarn.pc has the wrong prefix"
    [ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion zarn)" = "$ZARN_VERSION" ] ||
      fail "pkg-config does not report version $ZARN_VERSION"
    # The installed tool runs from the prefix alone.
    "$prefix/$ZARN_BINDIR/zarnmonitor" -help >"$work/help.out" || fail "installed zarnmonitor -help failed"
    grep -qF "Usage:  zarnmonitor" "$work/help.out" || fail "installed zarnmonitor printed no help"
    echo "installed into $prefix"
    ;;

  find-package)
    cmake -S "$ZARN_SOURCE_DIR/examples" -B "$work/build" -G "$ZARN_GENERATOR" \
      -DCMAKE_MAKE_PROGRAM="$ZARN_MAKE_PROGRAM" -DCMAKE_C_COMPILER="$ZARN_CC" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$ZARN_EXAMPLE_FLAGS" \
      -DCMAKE_EXE_LINKER_FLAGS="$ZARN_EXAMPLE_FLAGS" >"$work/configure.log" 2>&1 || {
      cat "$work/configure.log"
      fail "configuring the example against the installed package failed"
    }
    grep -qxF "zarn_DIR:PATH=$libdir/cmake/zarn" "$work/build/CMakeCache.txt" ||
      fail "find_package did not take zarn from $libdir/cmake/zarn"
    cmake --build "$work/build" >"$work/build.log" 2>&1 || {
      cat "$work/build.log"
      fail "building the example against the installed package failed"
    }
    check_links_shared "$work/build/monitor_events"
    # The installed library alone: CMake records its directory in the program.
    unset LD_LIBRARY_PATH
    grep -qF "$libdir/libqen.so.$ZARN_SOVERSION" <<<"$(ldd "$work/build/monitor_events")" ||
      fail "the example does not load the installed library"
    run_example "$work/build/monitor_events"
    ;;

  pkg-config)
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    # shellcheck disable=SC2046,SC2086 # the flags are words by design
    "$ZARN_CC" $ZARN_EXAMPLE_FLAGS -o "$work/monitor_events" "$ZARN_SOURCE_DIR/examples/monitor_events.c" \
      $(pkg-config --cflags --libs zarn) || fail "compiling with pkg-config's flags failed"
    check_links_shared "$work/monitor_events"
    export LD_LIBRARY_PATH=$libdir
    grep -qF "$libdir/libqen.so.$ZARN_SOVERSION" <<<"$(ldd "$work/monitor_events")" ||
      fail "the example does not load the installed library"
    run_example "$work/monitor_events"
    ;;

  in-tree)
    check_links_shared "$ZARN_BUILD_DIR/examples/monitor_events"
    run_example "$ZARN_BUILD_DIR/examples/monitor_events"
    ;;

  man-page)
    page=$prefix/$ZARN_MANDIR/man1/zarnmonitor.1
    MANWIDTH=100 MANPAGER=cat PAGER=cat man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt" ||
      fail "man -l failed: $(cat "$work/warnings.txt")"
    [ ! -s "$work/warnings.txt" ] || fail "man -l warns: $(cat "$work/warnings.txt")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT EXAMPLES; do
      grep -qx "$section" "$work/page.txt" || fail "no $section section"
    done
    # A term of a tagged paragraph: "       -m, -monitor topic", "       254", "       ZARN_X, ZARN_Y".
    is_term() {
      local quoted
      quoted=$(printf '%s' "$1" | sed 's/[][?.*^$]/\\&/g')
      grep -qE "^ {7}([^ ]+, )*$quoted(,| |\$)" "$work/page.txt"
    }
    tool=$prefix/$ZARN_BINDIR/zarnmonitor
    options=$({ "$tool" -help; "$tool" -helpssl; } | grep -oE '^ +-[a-z_]+(\[[a-z]+\])?' | tr -d ' ')
    [ "$(wc -l <<<"$options")" -ge 18 ] || fail "too few options in the help screens: $options"
    for option in $options; do
      if [[ $option =~ ^(-[a-z]+)\[([a-z]+)\]$ ]]; then
        is_term "${BASH_REMATCH[1]}" || fail "option ${BASH_REMATCH[1]} is not documented"
        is_term "${BASH_REMATCH[1]}${BASH_REMATCH[2]}" || fail "option ${BASH_REMATCH[1]}${BASH_REMATCH[2]} is not documented"
      else
        is_term "$option" || fail "option $option is not documented"
      fi
    done
    for option in -h '-?'; do is_term "$option" || fail "option $option is not documented"; done
    for status in 0 254 255; do is_term "$status" || fail "exit status $status is not documented"; done
    variables=$(grep -rhoE '(getenv|_zarnEnv_Get[A-Za-z]*)\("ZARN_[A-Z0-9_]+"|Variable = "ZARN_[A-Z0-9_]+"' \
      "$ZARN_SOURCE_DIR/libqen" | grep -oE 'ZARN_[A-Z0-9_]+' | sort -u)
    [ -n "$variables" ] || fail "found no environment variable read by the library"
    for variable in $variables; do
      is_term "$variable" || fail "environment variable $variable is not documented"
    done
    ;;

  *)
    fail "unknown step $step"
    ;;
esac
