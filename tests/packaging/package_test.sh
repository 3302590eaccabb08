#!/usr/bin/env bash
# The Debian package built from this build tree, in the steps ctest runs (tests/CMakeLists.txt):
#   package_test.sh launcher ENTRY            desktop-file-validate says nothing about ENTRY, not
#                                             even a hint, and its StartupWMClass is its name
#   package_test.sh build BUILD_DIR OUT_DIR   CPack makes the package in OUT_DIR, emptied first
#   package_test.sh lintian OUT_DIR           lintian finds no error (everything it says is shown)
#   package_test.sh contents OUT_DIR VERSION  the control fields, exactly the expected files, and
#                                             the AppStream record beside its launcher entry
#   package_test.sh run OUT_DIR VERSION       unpacked into a temporary folder: --version and
#                                             --help without a desktop session, then the launcher
#                                             entry, started as a desktop menu does, gets the
#                                             program as far as its start line in the log
set -euo pipefail

# The one package in OUT_DIR.
package_in() {
  local found=("$1"/*.deb)
  if [[ ${#found[@]} -ne 1 || ! -f ${found[0]} ]]; then
    echo "expected one package in $1, found: ${found[*]}" >&2
    exit 1
  fi
  echo "${found[0]}"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

launcher() {
  local said
  said=$(desktop-file-validate "$1") || fail "desktop-file-validate: $said"
  [[ -z $said ]] || fail "desktop-file-validate: $said"
  # Docks and task switchers match a window with its entry by the window's class (X11) or app id
  # (Wayland), which the program makes the application identifier: the entry's name.
  local name class
  name=$(basename "$1" .desktop)
  class=$(sed -n 's/^StartupWMClass=//p' "$1")
  [[ $class == "$name" ]] || fail "StartupWMClass is \"$class\", not the entry's name \"$name\""
}

build() {
  local build_dir=$1 out=$2
  rm -rf "$out"
  cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out"
  package_in "$out" >/dev/null
}

run_lintian() {
  local deb
  deb=$(package_in "$1")
  # Info and pedantic tags too, so that the log shows everything lintian has to say; only
  # errors fail.
  lintian --display-info --pedantic --fail-on error "$deb"
}

contents() {
  local deb version=$2
  deb=$(package_in "$1")
  field() { dpkg-deb --field "$deb" "$1"; }
  [[ $(field Package) == quillmore-manager-desktop ]] || fail "Package: $(field Package)"
  [[ $(field Version) == "$version" ]] || fail "Version: $(field Version), not $version"
  [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
  [[ $(field Maintainer) == *@* ]] || fail "Maintainer: $(field Maintainer)"
  [[ -n $(field Description) ]] || fail "no Description"
  # Found by dpkg-shlibdeps from what the program links, not listed by hand.
  local depends library
  depends=$(field Depends)
  for library in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libssl3; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
  done

  local expected actual
  expected=$(sort <<'LIST'
./usr/bin/quillmore-manager-desktop
./usr/share/applications/app.quillmore.manager.desktop.desktop
./usr/share/doc/quillmore-manager-desktop/changelog.gz
./usr/share/doc/quillmore-manager-desktop/copyright
./usr/share/icons/hicolor/128x128/apps/app.quillmore.manager.desktop.png
./usr/share/icons/hicolor/16x16/apps/app.quillmore.manager.desktop.png
./usr/share/icons/hicolor/256x256/apps/app.quillmore.manager.desktop.png
./usr/share/icons/hicolor/32x32/apps/app.quillmore.manager.desktop.png
./usr/share/icons/hicolor/48x48/apps/app.quillmore.manager.desktop.png
./usr/share/icons/hicolor/64x64/apps/app.quillmore.manager.desktop.png
./usr/share/man/man1/quillmore-manager-desktop.1.gz
./usr/share/metainfo/app.quillmore.manager.desktop.metainfo.xml
LIST
  )
  # Files only (directories end in "/"), as "./usr/...".
  actual=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort)
  if [[ $actual != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "the package holds other files than expected (< expected, > found)"
  fi

  # The AppStream record as a software centre meets it: beside its launcher entry and icons.
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  appstreamcli validate-tree --no-net --strict --pedantic "$unpacked"
}

run() {
  local deb version=$2
  deb=$(package_in "$1")
  # Globals: the clean-up on exit needs them.
  temp=$(mktemp -d)
  root=$temp/root program=$temp/root/usr/bin/quillmore-manager-desktop
  # The launched program is no child of ours: it is found by its executable, which only this
  # run's unpacked copy has.
  ours() {
    local entry
    for entry in /proc/[0-9]*; do
      [[ $(readlink "$entry/exe" 2>/dev/null) == "$program" ]] && echo "${entry#/proc/}"
    done
    return 0
  }
  cleanup() {
    local pids
    pids=$(ours)
    if [[ -n $pids ]]; then
      kill $pids 2>/dev/null || true
      for _ in $(seq 50); do
        [[ -z $(ours) ]] && break
        sleep 0.1
      done
      pids=$(ours)
      [[ -n $pids ]] && kill -KILL $pids 2>/dev/null || true
    fi
    rm -rf "$temp"
  }
  trap cleanup EXIT
  dpkg-deb -x "$deb" "$root"

  local answer
  answer=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$program" --version) ||
    fail "--version ended with status $?"
  [[ $answer == "quillmore-manager-desktop $version" ]] || fail "--version printed: $answer"
  answer=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$program" --help) ||
    fail "--help ended with status $?"
  [[ $answer == "quillmore-manager-desktop $version: "*desktop.log* ]] || fail "--help printed: $answer"

  # The menu finds the entry by its name below XDG_DATA_DIRS and its program on PATH; the
  # program's own files go to the temporary folder.
  export HOME=$temp/home XDG_CONFIG_HOME=$temp/config XDG_DATA_HOME=$temp/data XDG_STATE_HOME=$temp/state
  export XDG_DATA_DIRS=$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
  export PATH=$root/usr/bin:$PATH
  unset QUILLMORE_INSTANCES_ROOT
  mkdir -p "$HOME"
  # The full file name: an identifier ending in ".desktop" would be taken for one.
  gtk-launch app.quillmore.manager.desktop.desktop
  local log=$XDG_STATE_HOME/Quillmore/desktop.log
  for _ in $(seq 300); do
    [[ -s $log ]] && head -n 1 "$log" | grep -q 'quillmore desktop starting' && break
    sleep 0.1
  done
  head -n 1 "$log" 2>/dev/null | grep -q 'quillmore desktop starting' ||
    fail "no start line in $log after 30 s: $(cat "$log" 2>/dev/null)"
  [[ -n $(ours) ]] || fail "the program started from the launcher entry is not running: $(cat "$log")"
  echo "started from the launcher entry: $(head -n 1 "$log")"
}

case ${1:-} in
  launcher) launcher "$2" ;;
  build) build "$2" "$3" ;;
  lintian) run_lintian "$2" ;;
  contents) contents "$2" "$3" ;;
  run) run "$2" "$3" ;;
  *)
    echo "usage: $0 launcher|build|lintian|contents|run ..." >&2
    exit 2
    ;;
esac
