# info describes a file of 12 GiB of (sparse) data from its header: it locates
# the blocks without reading them, so it needs neither the time nor the memory.
{
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 1024 1024 1024\n'
  printf 'Lattice { float Density } @1\nLattice { double Energy } @2\n\n@1\n'
} > big.pxm
truncate -s +4G big.pxm && printf '\n@2\n' >> big.pxm && truncate -s +8G big.pxm && echo >> big.pxm
pelxamesh info big.pxm
pelxamesh info --json big.pxm | grep -E '"(bytes|offset)"'
