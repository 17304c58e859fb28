# Usage errors exit with 2 and say what is wrong; --help and --version exit with 0.
run() { "$@" >/dev/null; echo "$* -> $?"; }
run pelxamesh
run pelxamesh frobnicate x
run pelxamesh info
run pelxamesh info a b
run pelxamesh info --colour x
run pelxamesh check
run pelxamesh extract x
run pelxamesh stats x --array
run pelxamesh convert in.pxm
run pelxamesh convert in.pxm out.pxm --ascii --binary
run pelxamesh convert in.pxm out.pxm --little-endian --big-endian
run pelxamesh convert in.pxm out.pxm --codec VoLZ4
run pelxamesh convert in.pxm out.pxm --version 3
run pelxamesh convert in.pxm out.pxm --version 3.x
run pelxamesh convert in.pxm out.pxm --ascii --codec VoZip
run pelxamesh --version
run pelxamesh --help
for command in info check convert extract stats; do run pelxamesh $command --help; done
