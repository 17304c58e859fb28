# The tool on URLs of a misbehaving web server (tests/http/fault_server.py,
# on a free port of 127.0.0.1, stopped at the end of the case and ending by
# itself within two minutes): every fault ends in a message that names the
# URL, its password masked, and the cause; the port is shown as PORT.
mkdir www
cp "$EXAMPLES/lattice.pxm" "$EXAMPLES/tetra_mesh.pxm" www/
# A file larger than the first request, and another version of it.
big() {
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 100 100 10\nLattice { byte v } @1\n\n# Data section follows\n@1\n'
  head -c 100000 /dev/zero | tr '\0' "$1"
  printf '\n'
}
big '\1' >www/big.pxm
big '\2' >www/big.pxm.new
python3 "$(dirname "$0")/../http/fault_server.py" www --lifetime 120 --stall 10 --auth 'Bearer cli-t0ken' >port 2>server.err &
server=$!
trap 'kill $server 2>/dev/null' EXIT
for _ in $(seq 400); do [ -s port ] && break; sleep 0.05; done
port=$(cat port)
url="http://127.0.0.1:$port"
shown() { sed "s/127\.0\.0\.1:$port/127.0.0.1:PORT/g"; }
# The command as typed, its password masked here; what the tool says is
# shown as it said it.
run() {
  echo "\$ pelxamesh $*" | shown | sed 's/someone:[^@]*@/someone:PASSWORD@/'
  pelxamesh "$@" 2>&1 | shown
  echo "-> ${PIPESTATUS[0]}"
}

run info "$url/plain/lattice.pxm"
run check "$url/redirect/tetra_mesh.pxm"
run check "$url/flaky/tetra_mesh.pxm" "$url/flakydrop/tetra_mesh.pxm" "$url/flakyshort/tetra_mesh.pxm"
run check "$url/norange/tetra_mesh.pxm"
run extract "$url/norange/tetra_mesh.pxm" @1 remote.raw
pelxamesh extract "$EXAMPLES/tetra_mesh.pxm" @1 local.raw && cmp remote.raw local.raw && echo "the same values"
run stats "$url/norange/big.pxm"
run info "$url/404/lattice.pxm"
run info "$url/403/lattice.pxm"
run info "$url/401/lattice.pxm"
run info "$url/auth/lattice.pxm"
PELXAMESH_HTTP_AUTHORIZATION='Bearer cli-t0ken' run check "$url/auth/lattice.pxm"
PELXAMESH_HTTP_AUTHORIZATION='Bearer wrong-t0ken' run info "$url/auth/lattice.pxm"
run info "$url/badrange/lattice.pxm"
run info "$url/short/lattice.pxm"
run info "$url/drop/lattice.pxm"
run info "$url/loop/lattice.pxm"
run info "$url/garbage/lattice.pxm"
run check "$url/replace/big.pxm"
run check "$url/replaceignore/big.pxm"
run info "$url/badtotal.1/big.pxm"
run info "http://someone:pa55word@127.0.0.1:$port/404/lattice.pxm"
run info "http://someone:pa/55#word@127.0.0.1:$port/404/lattice.pxm"
run check "http://someone:pa55word@127.0.0.1:$port/plain/lattice.pxm"
run convert "$url/plain/lattice.pxm" "$url/out.pxm"
