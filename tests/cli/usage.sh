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
run pelxamesh --version
run pelxamesh --help
for command in info check extract stats; do run pelxamesh $command --help; done
