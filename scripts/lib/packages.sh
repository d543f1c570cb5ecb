# Sourced by the scripts in scripts/: installs missing Debian packages.
#
# ensure_packages PKG...  installs whichever of the packages is missing, with
# apt-get, quietly.  It runs `apt-get update` at most once per shell.  When a
# package cannot be installed (not root, no apt-get, or apt-get failed) it
# says so and returns 1; the caller then decides whether to skip or fail.

ORB_IOT_APT_UPDATED=${ORB_IOT_APT_UPDATED:-0}

package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

ensure_packages() {
    local missing=() pkg
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "note: dpkg-query not found; cannot check or install: $*" >&2
        return 1
    fi
    for pkg in "$@"; do
        package_installed "$pkg" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "note: missing packages ${missing[*]} (need root and apt-get to install them)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    local log
    log=$(mktemp)
    export DEBIAN_FRONTEND=noninteractive
    if [ "$ORB_IOT_APT_UPDATED" -eq 0 ]; then
        if ! apt-get update -qq >"$log" 2>&1; then
            cat "$log" >&2
            rm -f "$log"
            echo "note: apt-get update failed" >&2
            return 1
        fi
        ORB_IOT_APT_UPDATED=1
    fi
    if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        rm -f "$log"
        echo "note: apt-get install failed for: ${missing[*]}" >&2
        return 1
    fi
    rm -f "$log"
    return 0
}
