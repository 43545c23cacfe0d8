# Shell functions that the benchmarks' run.sh scripts share; source this file.

# require_built BIN_DIR HINT PROGRAM...: exits with 2 when a program is not in
# BIN_DIR, telling how to build it (HINT).
require_built() {
  local bin=$1 hint=$2 program
  shift 2
  for program in "$@"; do
    [ -e "$bin/$program" ] || { echo "run.sh: $bin/$program not built ($hint)" >&2; exit 2; }
  done
}

# install_module BIN_DIR DIR NAME [SETTING...]: DIR/module gets a copy of the
# built module and its settings: NAME as the broadcaster, DIR/logs as the log
# directory, a receiver that refuses connections (so the communicator keeps
# the files), at most 1000 records a file, then each SETTING as a line. The
# module is registered in DIR/registry.reg.
install_module() {
  local bin=$1 here=$2 name=$3
  shift 3
  mkdir -p "$here/module" "$here/logs"
  cp "$bin/wmt_qvaudit.dll" "$here/module/"
  printf '%s\n' "broadcasterid=$name" "password=$name-secret" "logdir=$here/logs" \
    logservername=127.0.0.1 logserverport=1 maxrecords=1000 "$@" >"$here/module/qvaudit.cfg"
  QV_REGISTRY="$here/registry.reg" "$bin/qvregsvr" "$here/module/wmt_qvaudit.dll" >/dev/null
}
