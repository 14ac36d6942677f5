# Shared by the scripts: install Debian packages that are not there yet (needs root or sudo).
tq_install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The npm "ws" package, an independent WebSocket peer for the tests, into <dir>/node_modules. Node
# comes from Debian when there is none. Without a reachable registry the tests that need it skip.
tq_install_ws_peers() {
    local dir=$1 version=8.23.2
    if ! command -v npm >/dev/null 2>&1; then
        tq_install_packages nodejs npm || true
    fi
    command -v npm >/dev/null 2>&1 || { echo "npm unavailable: the Node WebSocket peer tests will skip"; return 0; }
    if [ "$(node -p "require('$dir/node_modules/ws/package.json').version" 2>/dev/null)" = "$version" ]; then
        return 0
    fi
    mkdir -p "$dir"
    (cd "$dir" && timeout 300 npm install --no-audit --no-fund --silent --no-save "ws@$version") ||
        echo "npm install ws failed: the Node WebSocket peer tests will skip"
}

# The official MCP TypeScript SDK, pinned by tests/mcpsdk/package-lock.json, into <dir>/node_modules:
# the independent client of the build agent's MCP endpoint. Installed again only when the lock
# changed.
tq_install_mcp_sdk() {
    local dir=$1 src=tests/mcpsdk
    if ! command -v npm >/dev/null 2>&1; then
        tq_install_packages nodejs npm
    fi
    mkdir -p "$dir"
    if cmp -s "$src/package-lock.json" "$dir/node_modules/.package-lock.json.installed" 2>/dev/null; then
        return 0
    fi
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    (cd "$dir" && timeout 600 npm ci --no-audit --no-fund --silent)
    cp "$src/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
}

# The compiler cache for every build of this checkout (CMakeLists.txt picks ccache up when it is
# installed): paths below the checkout are hashed relative to it, so another clone of the project on
# this machine (CI's, a worktree's) reuses the objects this one compiled.
tq_use_ccache() {
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
}
