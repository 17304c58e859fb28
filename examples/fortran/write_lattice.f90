! A simulation's output through the Fortran module: a 3-D lattice with a
! temperature and a packed velocity (3 components per node), its geometry
! and units as parameters, written in one call.
! Usage: write_lattice [OUTPUT]   (default lattice_f.pxm)
program write_lattice
  use, intrinsic :: iso_fortran_env, only: real32, real64
  use pelxamesh
  implicit none
  integer, parameter :: nx = 32, ny = 24, nz = 16
  real(real32) :: t(nx, ny, nz), v(3, nx, ny, nz)
  type(pxm_doc) :: doc
  character(len=1024) :: path
  integer :: i, j, k

  call get_command_argument(1, path)
  if (len_trim(path) == 0) path = 'lattice_f.pxm'
  do k = 1, nz
    do j = 1, ny
      do i = 1, nx
        t(i, j, k) = 300 + 50 * sin(0.2 * (i - 1)) * cos(0.3 * (j - 1)) + (k - 1)
        v(:, i, j, k) = [real(j - 1) / ny, -real(i - 1) / nx, 0.1 * (k - 1)]
      end do
    end do
  end do

  ! Without status= a failing call stops the program with the library's message.
  call pxm_create(doc)
  call pxm_add_location(doc, 'Lattice', [nx, ny, nz])
  call pxm_add_array(doc, 'Temperature', 'Lattice', t)
  call pxm_add_array(doc, 'Velocity', 'Lattice', v, components=3)
  call pxm_set_codec(doc, 'Velocity', 'VoZip', 6)
  call pxm_set_reals(doc, 'BoundingBox', [0d0, 3.1d0, 0d0, 2.3d0, 0d0, 1.5d0])
  call pxm_set_text(doc, 'Units/Length', 'm')
  call pxm_set_text(doc, 'Units/Temperature', 'K')
  call pxm_set_text(doc, 'Units/Velocity', 'm/s')
  call pxm_write(doc, trim(path), PXM_BINARY_LE)
  call pxm_destroy(doc)
  print '(a,i0,a,i0,a,i0,a)', 'wrote ' // trim(path) // ': Lattice ', nx, ' x ', ny, ' x ', nz, &
    ', Temperature, Velocity (VoZip)'
end program
