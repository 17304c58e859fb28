# NaN and infinite values are counted apart from the finite ones that min,
# max and mean cover; a component with no finite value shows '-'.
printf '# PelxaMesh 3D ASCII 3.0\nnNodes 4\nNodes { float[3] V } @1\nNodes { int Big } @2\n\n' > values.pxm
printf '@1\n1 nan nan\n2 inf nan\n-inf 3 -inf\nnan 4 nan\n@2\n2147483647 2147483647 2147483647 -2147483648\n' >> values.pxm
pelxamesh stats values.pxm
pelxamesh stats values.pxm --array @2
