! The Fortran module: every element kind through a lattice, ranks 1 to 4,
! a box, failures given as a status, and a file for Python to check.
!   fortran_test DIR          the checks; leaves DIR/from_fortran.pxm and .raw
!   fortran_test DIR stop     a failure without status: must stop with the message
program fortran_test
  use, intrinsic :: iso_fortran_env, only: int8, int16, int32, int64, real32, real64, error_unit
  use pelxamesh
  implicit none
  character(len=4096) :: dir, mode
  integer :: failures = 0
  type(pxm_doc) :: doc

  call get_command_argument(1, dir)
  call get_command_argument(2, mode)
  if (trim(mode) == 'stop') then
    call pxm_create(doc)
    call pxm_read(doc, trim(dir) // '/missing.pxm')
    write (error_unit, '(a)') 'not stopped'
    call pxm_destroy(doc)
    stop
  end if
  call every_kind(trim(dir) // '/kinds.pxm')
  call every_rank(trim(dir) // '/ranks.pxm')
  call bad_input(trim(dir) // '/bad.pxm')
  call for_python(trim(dir) // '/from_fortran')
  if (failures > 0) then
    write (error_unit, '(i0,a)') failures, ' check(s) failed'
    error stop
  end if
  print '(a)', 'fortran_test: all checks passed'

contains

  subroutine check(ok, what)
    logical, intent(in) :: ok
    character(len=*), intent(in) :: what
    if (.not. ok) then
      write (error_unit, '(a)') 'failed: ' // what
      failures = failures + 1
    end if
  end subroutine

  ! Status s must be want, with a message that holds word.
  subroutine expect(s, want, word, what)
    integer, intent(in) :: s, want
    character(len=*), intent(in) :: word, what
    character(len=:), allocatable :: message
    message = pxm_error(doc)
    if (s /= want .or. index(message, word) == 0) then
      write (error_unit, '(a,i0,a,i0,a)') 'failed: ' // what // ': status ', s, ', wanted ', want, &
        '; message "' // message // '"'
      failures = failures + 1
    end if
  end subroutine

  ! Index of the array named name in d.
  function find(d, name) result(index)
    type(pxm_doc), intent(inout) :: d
    character(len=*), intent(in) :: name
    integer :: index
    call pxm_find_array(d, name, index)
  end function

  ! One lattice holding every kind, written big-endian (one packed), read
  ! lazily, and read back value for value; a box of it.
  subroutine every_kind(path)
    character(len=*), intent(in) :: path
    integer, parameter :: nx = 5, ny = 4, nz = 3
    real(real32) :: r4(nx, ny, nz), r4b(nx, ny, nz), box(3, 2, 2)
    real(real64) :: r8(nx, ny, nz), r8b(nx, ny, nz)
    integer(int32) :: i4(nx, ny, nz), i4b(nx, ny, nz)
    integer(int16) :: i2(nx, ny, nz), i2b(nx, ny, nz)
    integer(int8) :: i1(nx, ny, nz), i1b(nx, ny, nz)
    complex(real32) :: c4(nx, ny, nz), c4b(nx, ny, nz)
    type(pxm_array) :: info
    character(len=:), allocatable :: unit
    real(real64) :: bbox(6)
    integer :: i, j, k, n

    do k = 1, nz
      do j = 1, ny
        do i = 1, nx
          r4(i, j, k) = real(i, real32) / 3 + j - 10 * k
          r8(i, j, k) = sin(real(i + nx * (j + ny * k), real64)) * 1.0e10_real64
          i4(i, j, k) = (i - 3) * 100000 * j + k
          i2(i, j, k) = int((i - 3) * 1000 + j * 7 - k, int16)
          i1(i, j, k) = int(i * 20 - j * 30 + k, int8)
          c4(i, j, k) = cmplx(r4(i, j, k), -real(k, real32), real32)
        end do
      end do
    end do

    call pxm_create(doc)
    call pxm_add_location(doc, 'Lattice', [nx, ny, nz])
    call pxm_add_array(doc, 'R4', 'Lattice', r4)
    call pxm_add_array(doc, 'R8', 'Lattice', r8)
    call pxm_add_array(doc, 'I4', 'Lattice', i4)
    call pxm_add_array(doc, 'I2', 'Lattice', i2)
    call pxm_add_array(doc, 'I1', 'Lattice', i1)
    call pxm_add_array(doc, 'C4', 'Lattice', c4)
    call pxm_set_codec(doc, 'R8', 'VoZip', 6)
    call pxm_set_reals(doc, 'BoundingBox', [0d0, 1d0, 0d0, 2d0, 0d0, 3d0])
    call pxm_set_text(doc, 'Units/Length', 'm')
    call pxm_write(doc, path, PXM_BINARY_BE)
    call pxm_destroy(doc)

    call pxm_create(doc)
    call pxm_read(doc, path, PXM_LAZY)
    call check(pxm_array_count(doc) == 6, 'six arrays')
    call pxm_read_values(doc, find(doc, 'R4'), r4b)
    call pxm_read_values(doc, find(doc, 'R8'), r8b)
    call pxm_read_values(doc, find(doc, 'I4'), i4b)
    call pxm_read_values(doc, find(doc, 'I2'), i2b)
    call pxm_read_values(doc, find(doc, 'I1'), i1b)
    call pxm_read_values(doc, find(doc, 'C4'), c4b)
    call check(all(r4b == r4), 'real32 values')
    call check(all(r8b == r8), 'real64 values')
    call check(all(i4b == i4), 'int32 values')
    call check(all(i2b == i2), 'int16 values')
    call check(all(i1b == i1), 'int8 values')
    call check(all(c4b == c4), 'complex values')
    call pxm_array_info(doc, find(doc, 'C4'), info)
    call check(info%type == PXM_FLOAT32 .and. info%components == 2, 'complex stored as float pairs')
    call check(info%ndims == 3 .and. all(info%dims(1:3) == [nx, ny, nz]), 'lattice dims')
    call pxm_array_info(doc, find(doc, 'R8'), info)
    call check(info%codec == 'VoZip' .and. info%reference == '@2' .and. info%location == 'Lattice', 'R8 info')

    call pxm_read_box(doc, find(doc, 'R4'), [2, 2, 1], [4, 3, 2], box)
    call check(all(box == r4(2:4, 2:3, 1:2)), 'box of R4')
    call pxm_get_text(doc, 'Units/Length', unit)
    call check(unit == 'm', 'text parameter')
    call pxm_get_numbers(doc, 'BoundingBox', bbox, n)
    call check(n == 6 .and. bbox(6) == 3d0, 'numbers parameter')
    call pxm_destroy(doc)
  end subroutine

  ! Ranks 1, 2 and 4 (components first), in ASCII and little-endian.
  subroutine every_rank(path)
    character(len=*), intent(in) :: path
    real(real64) :: line(7), lineb(7), plane(4, 3), planeb(4, 3), v(3, 4, 3, 2), vb(3, 4, 3, 2)
    integer, parameter :: formats(2) = [PXM_ASCII, PXM_BINARY_LE]
    integer :: i, f
    line = [(real(i, real64) * 0.1_real64, i = 1, 7)]
    plane = reshape([(real(i, real64) ** 2, i = 1, 12)], [4, 3])
    v = reshape([(real(i, real64) / 7, i = 1, 72)], [3, 4, 3, 2])
    do f = 1, size(formats)
      call pxm_create(doc)
      call pxm_add_location(doc, 'Line', [7])
      call pxm_add_location(doc, 'Plane', [4, 3])
      call pxm_add_location(doc, 'Lattice', [4, 3, 2])
      call pxm_add_array(doc, 'L', 'Line', line)
      call pxm_add_array(doc, 'P', 'Plane', plane)
      call pxm_add_array(doc, 'V', 'Lattice', v, components=3)
      call pxm_write(doc, path, formats(f))
      call pxm_destroy(doc)
      call pxm_create(doc)
      call pxm_read(doc, path)
      call pxm_read_values(doc, 1, lineb)
      call pxm_read_values(doc, 2, planeb)
      call pxm_read_values(doc, 3, vb)
      call check(all(lineb == line) .and. all(planeb == plane) .and. all(vb == v), 'ranks 1, 2 and 4')
      call pxm_destroy(doc)
    end do
  end subroutine

  ! Failures come back as a status and a message, and leave buffers alone.
  subroutine bad_input(path)
    character(len=*), intent(in) :: path
    real(real32) :: t(4, 3), short(4, 2), box(2, 2)
    real(real64) :: wrong(4, 3)
    integer :: s, i
    t = 1
    short = -1
    call pxm_create(doc)
    call pxm_add_location(doc, 'Plane', [4, 3])
    call pxm_add_array(doc, 'T', 'Plane', short, status=s)
    call expect(s, PXM_ERR_USAGE, 'bytes', 'values of another size')
    call pxm_add_array(doc, 'T', 'Nowhere', t, status=s)
    call expect(s, PXM_ERR_NOT_FOUND, 'Nowhere', 'unknown location')
    call pxm_add_array(doc, 'T T', 'Plane', t, status=s)
    call expect(s, PXM_ERR_USAGE, 'header word', 'bad name')
    call pxm_add_location(doc, 'Big', [huge(1), huge(1), huge(1)], status=s)
    call expect(s, PXM_ERR_LIMIT, '64 bits', 'dims product')
    call pxm_add_array(doc, 'T', 'Plane', t)
    call pxm_read_values(doc, 1, wrong, status=s)
    call expect(s, PXM_ERR_USAGE, 'float', 'wrong kind')
    call pxm_read_values(doc, 1, short, status=s)
    call expect(s, PXM_ERR_USAGE, 'smaller', 'short buffer')
    call check(all(short == -1), 'short buffer untouched')
    call pxm_read_values(doc, 2, t, status=s)
    call expect(s, PXM_ERR_USAGE, 'no array 1', 'index past the end')
    call pxm_read_box(doc, 1, [1, 1], [5, 2], box, status=s)
    call expect(s, PXM_ERR_USAGE, 'outside', 'box past the end')
    call pxm_find_array(doc, 'Missing', i, status=s)
    call expect(s, PXM_ERR_NOT_FOUND, 'Missing', 'unknown name')
    call pxm_set_codec(doc, 'T', 'Gzip', status=s)
    call expect(s, PXM_ERR_USAGE, 'unknown codec', 'unknown codec')
    call pxm_write(doc, path, 9, status=s)
    call expect(s, PXM_ERR_USAGE, 'format', 'unknown format')
    call pxm_read(doc, path // '.missing', status=s)
    call expect(s, PXM_ERR_NOT_FOUND, '.missing', 'missing file')
    call pxm_destroy(doc)
  end subroutine

  ! A lattice computed here, written packed, and the same values as raw
  ! bytes beside it: Python compares the two.
  subroutine for_python(stem)
    character(len=*), intent(in) :: stem
    integer, parameter :: nx = 33, ny = 17, nz = 9
    real(real32) :: t(nx, ny, nz)
    integer(int16) :: ids(nx, ny, nz)
    integer :: i, j, k, unit
    do k = 1, nz
      do j = 1, ny
        do i = 1, nx
          t(i, j, k) = real(sin(0.1 * i) * cos(0.2 * j) * exp(-0.05 * k), real32)
          ids(i, j, k) = int(i + 100 * j + 3 * k, int16)
        end do
      end do
    end do
    call pxm_create(doc)
    call pxm_add_location(doc, 'Lattice', [nx, ny, nz])
    call pxm_add_array(doc, 'T', 'Lattice', t)
    call pxm_add_array(doc, 'Ids', 'Lattice', ids)
    call pxm_set_codec(doc, 'T', 'VoZip', 6)
    call pxm_write(doc, stem // '.pxm', PXM_BINARY_LE)
    call pxm_destroy(doc)
    open (newunit=unit, file=stem // '.raw', access='stream', form='unformatted', status='replace')
    write (unit) t, ids
    close (unit)
  end subroutine

end program
