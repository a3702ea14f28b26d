# Sourced by scripts that run in a private mount namespace (unshare -m, as
# root). hide_host_dir ROOT STAGE_DIR KEEP...: puts an empty tmpfs over ROOT
# and binds back each KEEP path that lies under ROOT (a checkout or build
# tree there stays reachable), and nothing else of the host's. The tmpfs is
# staged under STAGE_DIR, which must lie on the host's file system outside
# ROOT's new contents.
hide_host_dir() {
  local root=$1 stagedir=$2 stage p d bound rel
  shift 2
  stage=$(mktemp -d "$stagedir/.ns-stage.XXXXXX")
  mount -t tmpfs tmpfs "$stage"
  local -a bound_paths=()
  for p in "$@"; do
    p=$(realpath -m "$p")
    case $p in "$root"/*) ;; *) continue ;; esac
    # A kept path inside one already bound comes along with it.
    bound=0
    for d in "${bound_paths[@]}"; do
      case $p/ in "$d"/*) bound=1 ;; esac
    done
    [ "$bound" = 1 ] && continue
    rel=${p#"$root"/}
    mkdir -p "$stage/$rel"
    mount --bind "$p" "$stage/$rel"
    bound_paths+=("$p")
  done
  mount --move "$stage" "$root"
  rmdir "$stage" 2>/dev/null || true
}
