#!/usr/bin/env bash
# A throw-away PostgreSQL server for the server tests, in a folder of their own.
#   postgres.sh start DIR          initialise and start it; prints an admin connection URI
#   postgres.sh createdb DIR NAME  create an empty database
#   postgres.sh stop DIR           stop it (the folder is the caller's to remove)
# It listens on 127.0.0.1 and a socket in DIR only, with a random password. PostgreSQL refuses
# to run as root, so under root (CI) it runs as the "postgres" user the package creates.
set -euo pipefail
action=$1 dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)
as_owner() {
    if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case $action in
start)
    [[ $(id -u) -eq 0 ]] && chown postgres "$dir"
    password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    printf '%s\n' "$password" >"$dir/pwfile"
    [[ $(id -u) -eq 0 ]] && chown postgres "$dir/pwfile"
    as_owner "$bin/initdb" -D "$dir/data" -U tolvane --pwfile="$dir/pwfile" --auth=scram-sha-256 -E UTF8 \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pwfile"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c max_connections=200" start >/dev/null \
        || { cat "$dir/postgres.log" >&2; exit 1; }
    printf 'postgresql://tolvane:%s@127.0.0.1:%s/postgres\n' "$password" "$port" | tee "$dir/uri"
    ;;
createdb)
    uri=$(cat "$dir/uri")
    psql "$uri" -v ON_ERROR_STOP=1 -q -c "CREATE DATABASE \"$3\"" >/dev/null
    ;;
stop)
    [[ -d "$dir/data" ]] && as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
*)
    echo "usage: postgres.sh start|createdb|stop DIR [NAME]" >&2
    exit 2
    ;;
esac
