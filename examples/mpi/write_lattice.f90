! A simulation's lattice split over MPI processes, written as one file from
! Fortran: the processes form a 3-D grid of boxes, each fills only its own
! box of a temperature (unpacked) and a density (VoZip), and all write
! together; then each reads its box back with one collective read.
! Usage: mpiexec -n 4 write_lattice_mpi_f [OUTPUT]   (default lattice_mpi_f.pxm)
program write_lattice_mpi
  use, intrinsic :: iso_fortran_env, only: int64, real32
  use mpi_f08
  use pelxamesh
  use pelxamesh_mpi
  implicit none
  integer, parameter :: nx = 48, ny = 36, nz = 24
  integer(int64), parameter :: dims(3) = [int(nx, int64), int(ny, int64), int(nz, int64)]
  real(real32), allocatable :: t(:, :, :), rho(:, :, :), got(:, :, :)
  type(pxm_doc) :: doc, back
  type(MPI_Comm) :: cart
  character(len=1024) :: path
  integer :: rank, nprocs, grid(3), at(3), d, i, j, k, index
  integer(int64) :: lo(3), hi(3)
  logical :: same, all_same

  call MPI_Init()
  call MPI_Comm_rank(MPI_COMM_WORLD, rank)
  call MPI_Comm_size(MPI_COMM_WORLD, nprocs)
  call get_command_argument(1, path)
  if (len_trim(path) == 0) path = 'lattice_mpi_f.pxm'

  ! This process's box, first and last node (1-based) on each dimension.
  grid = 0
  call MPI_Dims_create(nprocs, 3, grid)
  call MPI_Cart_create(MPI_COMM_WORLD, 3, grid, [.false., .false., .false.], .false., cart)
  call MPI_Cart_coords(cart, rank, 3, at)
  do d = 1, 3
    lo(d) = dims(d) * at(d) / grid(d) + 1
    hi(d) = dims(d) * (at(d) + 1) / grid(d)
  end do
  allocate (t(lo(1):hi(1), lo(2):hi(2), lo(3):hi(3)), rho(lo(1):hi(1), lo(2):hi(2), lo(3):hi(3)))
  do k = int(lo(3)), int(hi(3))
    do j = int(lo(2)), int(hi(2))
      do i = int(lo(1)), int(hi(1))
        t(i, j, k) = 300 + 50 * sin(0.2 * (i - 1)) * cos(0.3 * (j - 1)) + (k - 1)
        rho(i, j, k) = 1000 + (k - 1) / 4
      end do
    end do
  end do

  ! The same document on every process; the arrays hold only the box.
  call pxm_create(doc)
  call pxm_add_location(doc, 'Lattice', [nx, ny, nz])
  call pxm_set_local_box(doc, 'Lattice', lo, hi)
  call pxm_add_array(doc, 'Temperature', 'Lattice', t)
  call pxm_add_array(doc, 'Density', 'Lattice', rho)
  call pxm_set_codec(doc, 'Density', 'VoZip', -1)
  call pxm_set_text(doc, 'Units/Temperature', 'K')
  call pxm_write_parallel(doc, MPI_COMM_WORLD, trim(path), PXM_BINARY_LE)
  call pxm_destroy(doc)

  ! Each process's box again, read by all processes in one collective call.
  call pxm_create(back)
  call pxm_read(back, trim(path), PXM_LAZY)
  call pxm_find_array(back, 'Temperature', index)
  allocate (got(lo(1):hi(1), lo(2):hi(2), lo(3):hi(3)))
  call pxm_read_box_all(back, MPI_COMM_WORLD, index, lo, hi, got)
  same = all(got == t)
  call MPI_Allreduce(same, all_same, 1, MPI_LOGICAL, MPI_LAND, MPI_COMM_WORLD)
  call pxm_destroy(back)
  if (rank == 0) print '(a,i0,a,i0,a,i0,a,i0,a,a)', 'wrote ' // trim(path) // ' from ', nprocs, ' processes (', &
    grid(1), ' x ', grid(2), ' x ', grid(3), ' boxes): Temperature, Density (VoZip); boxes read back ', &
    merge('the same ', 'DIFFERENT', all_same)
  deallocate (t, rho, got)
  call MPI_Comm_free(cart)
  call MPI_Finalize()
  if (.not. all_same) error stop 1
end program
