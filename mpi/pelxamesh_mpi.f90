! The Fortran module pelxamesh_mpi: one file written by all processes of an
! MPI communicator (mpi_f08's type(MPI_Comm)), and every process's box of an
! array read back, beside the module pelxamesh. As there, every call takes
! an optional status argument; without it a failure writes the message to
! standard error and stops the program. A failure of a collective call is
! the same on every process, so all of them stop alike.
!
! Boxes are given by their first and last node on each dimension (1-based,
! both included), as a Fortran section T(lo(1):hi(1), ...) is.
module pelxamesh_mpi
  use, intrinsic :: iso_c_binding
  use, intrinsic :: iso_fortran_env, only: int32, int64, real32, real64, error_unit
  use mpi_f08, only: MPI_Comm
  use pelxamesh, only: pxm_doc, PXM_OK
  implicit none
  private

  public :: pxm_set_local_box, pxm_write_parallel, pxm_read_box_all

  ! Reads this process's box of array i (1-based) into values, whose size
  ! must be the box's nodes times the array's components.
  interface pxm_read_box_all
    module procedure read_box_all_real32, read_box_all_real64, read_box_all_int32
  end interface

  interface
    function c_set_local_box(doc, location, lo, hi) bind(c, name='pxm_set_local_box')
      import :: c_ptr, c_int, c_char, c_int64_t
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: location(*)
      integer(c_int64_t), intent(in) :: lo(*), hi(*)
      integer(c_int) :: c_set_local_box
    end function
    function c_write_parallel(doc, comm, path, format) bind(c, name='pxm_write_parallel_f')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      integer(c_int), value :: comm, format
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int) :: c_write_parallel
    end function
    function c_read_box_all(doc, comm, i, lo, hi, buffer, bytes) bind(c, name='pxm_read_box_all_f')
      import :: c_ptr, c_int, c_int64_t, c_size_t
      type(c_ptr), value :: doc
      integer(c_int), value :: comm, i
      integer(c_int64_t), intent(in) :: lo(*), hi(*)
      type(c_ptr), value :: buffer
      integer(c_size_t), value :: bytes
      integer(c_int) :: c_read_box_all
    end function
    function c_error(doc) bind(c, name='pxm_error')
      import :: c_ptr
      type(c_ptr), value :: doc
      type(c_ptr) :: c_error
    end function
    function c_strlen(s) bind(c, name='strlen')
      import :: c_ptr, c_size_t
      type(c_ptr), value :: s
      integer(c_size_t) :: c_strlen
    end function
  end interface

contains

  function c_string(text) result(out)
    character(len=*), intent(in) :: text
    character(kind=c_char, len=len(text) + 1) :: out
    out = text // c_null_char
  end function

  ! Hands s to status, or stops with the document's message when there is none.
  subroutine finish(doc, s, status)
    type(pxm_doc), intent(in) :: doc
    integer(c_int), intent(in) :: s
    integer, intent(out), optional :: status
    character(kind=c_char), pointer :: text(:)
    type(c_ptr) :: message
    integer :: k, n
    if (present(status)) then
      status = s
      return
    end if
    if (s == PXM_OK) return
    message = c_error(doc%handle)
    n = int(c_strlen(message))
    call c_f_pointer(message, text, [n])
    write (error_unit, '(a)', advance='no') 'pelxamesh_mpi: '
    do k = 1, n
      write (error_unit, '(a)', advance='no') text(k)
    end do
    write (error_unit, '(a)') ''
    error stop 1
  end subroutine

  ! This process holds nodes lo(d) to hi(d) (1-based, both included) of the
  ! location; hi(d) = lo(d) - 1 gives an empty box. Arrays added on the
  ! location afterwards take the values of that box only.
  subroutine pxm_set_local_box(doc, location, lo, hi, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: location
    integer(int64), intent(in) :: lo(:), hi(:)
    integer, intent(out), optional :: status
    integer(c_int64_t) :: first(4), past(4)
    first = 0
    past = 0
    first(1:size(lo)) = lo - 1
    past(1:size(hi)) = hi
    call finish(doc, c_set_local_box(doc%handle, c_string(location), first, past), status)
  end subroutine

  ! Writes doc to path from every process of comm (collective).
  subroutine pxm_write_parallel(doc, comm, path, format, status)
    type(pxm_doc), intent(inout) :: doc
    type(MPI_Comm), intent(in) :: comm
    character(len=*), intent(in) :: path
    integer, intent(in) :: format
    integer, intent(out), optional :: status
    call finish(doc, c_write_parallel(doc%handle, int(comm%MPI_VAL, c_int), c_string(path), int(format, c_int)), &
      status)
  end subroutine

  subroutine read_into(doc, comm, i, lo, hi, buffer, bytes, status)
    type(pxm_doc), intent(inout) :: doc
    type(MPI_Comm), intent(in) :: comm
    integer, intent(in) :: i
    integer(int64), intent(in) :: lo(:), hi(:)
    type(c_ptr), intent(in) :: buffer
    integer(c_size_t), intent(in) :: bytes
    integer, intent(out), optional :: status
    integer(c_int64_t) :: first(4), past(4)
    first = 0
    past = 0
    first(1:size(lo)) = lo - 1
    past(1:size(hi)) = hi
    call finish(doc, c_read_box_all(doc%handle, int(comm%MPI_VAL, c_int), int(i - 1, c_int), first, past, buffer, &
      bytes), status)
  end subroutine

  subroutine read_box_all_real32(doc, comm, i, lo, hi, values, status)
    type(pxm_doc), intent(inout) :: doc
    type(MPI_Comm), intent(in) :: comm
    integer, intent(in) :: i
    integer(int64), intent(in) :: lo(:), hi(:)
    real(real32), intent(inout), target, contiguous :: values(..)
    integer, intent(out), optional :: status
    call read_into(doc, comm, i, lo, hi, c_loc(values), int(size(values), c_size_t) * 4_c_size_t, status)
  end subroutine

  subroutine read_box_all_real64(doc, comm, i, lo, hi, values, status)
    type(pxm_doc), intent(inout) :: doc
    type(MPI_Comm), intent(in) :: comm
    integer, intent(in) :: i
    integer(int64), intent(in) :: lo(:), hi(:)
    real(real64), intent(inout), target, contiguous :: values(..)
    integer, intent(out), optional :: status
    call read_into(doc, comm, i, lo, hi, c_loc(values), int(size(values), c_size_t) * 8_c_size_t, status)
  end subroutine

  subroutine read_box_all_int32(doc, comm, i, lo, hi, values, status)
    type(pxm_doc), intent(inout) :: doc
    type(MPI_Comm), intent(in) :: comm
    integer, intent(in) :: i
    integer(int64), intent(in) :: lo(:), hi(:)
    integer(int32), intent(inout), target, contiguous :: values(..)
    integer, intent(out), optional :: status
    call read_into(doc, comm, i, lo, hi, c_loc(values), int(size(values), c_size_t) * 4_c_size_t, status)
  end subroutine

end module
