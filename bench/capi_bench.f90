! The Fortran side of capi_bench: a lattice written and read back through the
! module, timed by the C++ driver that calls these two procedures.
module capi_bench_fortran
  use, intrinsic :: iso_c_binding
  use, intrinsic :: iso_fortran_env, only: real32, int64
  use pelxamesh
  implicit none
  private
  real(real32), allocatable :: back(:, :, :)

contains

  ! Writes values (nx x ny x nz, x fastest) as "T" on "Lattice" to path,
  ! little-endian; 0 on success.
  function fortran_write(path, nx, ny, nz, values) bind(c, name='capi_bench_fortran_write') result(s)
    character(kind=c_char), intent(in) :: path(*)
    integer(c_int), value :: nx, ny, nz
    real(c_float), intent(in) :: values(nx, ny, nz)
    integer(c_int) :: s
    type(pxm_doc) :: doc
    integer :: status
    call pxm_create(doc, status)
    if (status == PXM_OK) call pxm_add_location(doc, 'Lattice', [nx, ny, nz], status)
    if (status == PXM_OK) call pxm_add_array(doc, 'T', 'Lattice', values, status=status)
    if (status == PXM_OK) call pxm_write(doc, to_fortran(path), PXM_BINARY_LE, status)
    call pxm_destroy(doc)
    s = int(status, c_int)
  end function

  ! Reads "T" of path into an array of the module's, as a simulation reads
  ! into the arrays it has (made on the first call, like the C contender's
  ! buffer); its first value goes to first.
  function fortran_read(path, lazy, first) bind(c, name='capi_bench_fortran_read') result(s)
    character(kind=c_char), intent(in) :: path(*)
    integer(c_int), value :: lazy
    real(c_float), intent(out) :: first
    integer(c_int) :: s
    type(pxm_doc) :: doc
    type(pxm_array) :: info
    integer :: status, i
    call pxm_create(doc, status)
    if (status == PXM_OK) then
      if (lazy /= 0) then
        call pxm_read(doc, to_fortran(path), PXM_LAZY, status=status)
      else
        call pxm_read(doc, to_fortran(path), status=status)
      end if
    end if
    if (status == PXM_OK) call pxm_find_array(doc, 'T', i, status)
    if (status == PXM_OK) call pxm_array_info(doc, i, info, status)
    if (status == PXM_OK) then
      if (allocated(back)) then
        if (size(back, kind=int64) /= info%nodes) deallocate(back)
      end if
      if (.not. allocated(back)) allocate(back(info%dims(1), info%dims(2), info%dims(3)), source=0.0_real32)
      call pxm_read_values(doc, i, back, status)
      first = back(1, 1, 1)
    end if
    call pxm_destroy(doc)
    s = int(status, c_int)
  end function

  function to_fortran(path) result(text)
    character(kind=c_char), intent(in) :: path(*)
    character(len=:), allocatable :: text
    integer :: n
    n = 0
    do while (path(n + 1) /= c_null_char)
      n = n + 1
    end do
    allocate(character(len=n) :: text)
    text = transfer(path(1:n), text)
  end function

end module
