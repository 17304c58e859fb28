! The Fortran module pelxamesh: the C interface (pelxamesh_c.h) with Fortran
! strings and arrays. Every call takes an optional status argument; without
! it a failure writes the message to standard error and stops the program,
! as Fortran's own I/O does.
!
! Arrays and entries are counted from 1 here, and a box is given by its
! first and last node on each dimension (1-based, both included), as a
! Fortran section T(lo(1):hi(1), ...) is. A Fortran array T(nx, ny, nz) is
! the lattice of those dimensions as it stands, first index fastest; an
! array of several components per node is V(ncomp, nx, ny, nz).
module pelxamesh
  use, intrinsic :: iso_c_binding
  use, intrinsic :: iso_fortran_env, only: int8, int16, int32, int64, real32, real64, error_unit
  implicit none
  private

  ! A document; call pxm_create on it first and pxm_destroy at the end.
  type, public :: pxm_doc
    type(c_ptr) :: handle = c_null_ptr
  end type

  ! One array of a document, as pxm_array_info describes it.
  type, public :: pxm_array
    character(len=:), allocatable :: name, reference, location, codec
    integer :: type = 0, components = 0, ndims = 0
    integer(int64) :: dims(4) = 0, nodes = 0, bytes = 0
  end type

  integer, parameter, public :: PXM_OK = 0, PXM_ERR_IO = 1, PXM_ERR_NOT_FOUND = 2, PXM_ERR_CHANGED = 3, &
    PXM_ERR_CANCELLED = 4, PXM_ERR_CORRUPT = 5, PXM_ERR_USAGE = 6, PXM_ERR_MEMORY = 7, PXM_ERR_LIMIT = 8, &
    PXM_ERR_NO_RANGES = 9, PXM_ERR_DENIED = 10
  integer, parameter, public :: PXM_UINT8 = 0, PXM_INT16 = 1, PXM_INT32 = 2, PXM_FLOAT32 = 3, &
    PXM_FLOAT64 = 4, PXM_COMPLEX = 5, PXM_STRING = 6, PXM_UINT16 = 7
  integer, parameter, public :: PXM_ASCII = 0, PXM_BINARY_BE = 1, PXM_BINARY_LE = 2
  integer, parameter, public :: PXM_LAZY = 1
  integer, parameter, public :: PXM_CONSTANT = 0, PXM_LINEAR = 1, PXM_TRILINEAR = 2, PXM_EDGE_ELEM = 3, &
    PXM_LINEAR_TETRA = 4, PXM_TRILINEAR_HEXA = 5, PXM_LINEAR_TRIANGLE = 6
  integer, parameter, public :: PXM_PARAM_BUNDLE = 0, PXM_PARAM_NUMBERS = 1, PXM_PARAM_TEXT = 2

  public :: pxm_create, pxm_destroy, pxm_error, pxm_strstatus, pxm_version, pxm_read, pxm_write, &
    pxm_add_location, pxm_add_array, pxm_set_codec, pxm_add_field, pxm_array_count, pxm_find_array, &
    pxm_array_info, pxm_read_values, pxm_read_box, pxm_set_reals, pxm_set_ints, pxm_set_text, &
    pxm_get_numbers, pxm_get_text, pxm_param_count, pxm_param_entry, pxm_set_threads

  include 'pelxamesh_generics.inc'

  ! struct pxm_array_info
  type, bind(c) :: c_info
    type(c_ptr) :: name, reference, location, codec
    integer(c_int) :: type, components, ndims
    integer(c_int64_t) :: dims(4), nodes, bytes
  end type

  interface
    function c_create() bind(c, name='pxm_create')
      import :: c_ptr
      type(c_ptr) :: c_create
    end function
    subroutine c_destroy(doc) bind(c, name='pxm_destroy')
      import :: c_ptr
      type(c_ptr), value :: doc
    end subroutine
    function c_error(doc) bind(c, name='pxm_error')
      import :: c_ptr
      type(c_ptr), value :: doc
      type(c_ptr) :: c_error
    end function
    function c_strstatus(status) bind(c, name='pxm_strstatus')
      import :: c_ptr, c_int
      integer(c_int), value :: status
      type(c_ptr) :: c_strstatus
    end function
    function c_version() bind(c, name='pxm_version')
      import :: c_ptr
      type(c_ptr) :: c_version
    end function
    function c_read(doc, path, flags) bind(c, name='pxm_read')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int), value :: flags
      integer(c_int) :: c_read
    end function
    function c_write(doc, path, format) bind(c, name='pxm_write')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int), value :: format
      integer(c_int) :: c_write
    end function
    function c_add_location(doc, name, ndims, dims) bind(c, name='pxm_add_location')
      import :: c_ptr, c_int, c_char, c_int64_t
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), value :: ndims
      integer(c_int64_t), intent(in) :: dims(*)
      integer(c_int) :: c_add_location
    end function
    function c_add_array_sized(doc, name, location, type, components, values, bytes) &
        bind(c, name='pxm_add_array_sized')
      import :: c_ptr, c_int, c_char, c_size_t
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: name(*), location(*)
      integer(c_int), value :: type, components
      type(c_ptr), value :: values
      integer(c_size_t), value :: bytes
      integer(c_int) :: c_add_array_sized
    end function
    function c_set_codec(doc, array, codec, level) bind(c, name='pxm_set_codec')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: array(*), codec(*)
      integer(c_int), value :: level
      integer(c_int) :: c_set_codec
    end function
    function c_add_field(doc, name, array, method) bind(c, name='pxm_add_field')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: name(*), array(*)
      integer(c_int), value :: method
      integer(c_int) :: c_add_field
    end function
    function c_array_count(doc) bind(c, name='pxm_array_count')
      import :: c_ptr, c_int
      type(c_ptr), value :: doc
      integer(c_int) :: c_array_count
    end function
    function c_find_array(doc, name, index) bind(c, name='pxm_find_array')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(out) :: index
      integer(c_int) :: c_find_array
    end function
    function c_array_info(doc, i, info) bind(c, name='pxm_array_info')
      import :: c_ptr, c_int, c_info
      type(c_ptr), value :: doc
      integer(c_int), value :: i
      type(c_info), intent(out) :: info
      integer(c_int) :: c_array_info
    end function
    function c_read_values_as(doc, i, type, buffer, bytes) bind(c, name='pxm_read_values_as')
      import :: c_ptr, c_int, c_size_t
      type(c_ptr), value :: doc
      integer(c_int), value :: i, type
      type(c_ptr), value :: buffer
      integer(c_size_t), value :: bytes
      integer(c_int) :: c_read_values_as
    end function
    function c_read_box_as(doc, i, type, lo, hi, buffer, bytes) bind(c, name='pxm_read_box_as')
      import :: c_ptr, c_int, c_size_t, c_int64_t
      type(c_ptr), value :: doc
      integer(c_int), value :: i, type
      integer(c_int64_t), intent(in) :: lo(*), hi(*)
      type(c_ptr), value :: buffer
      integer(c_size_t), value :: bytes
      integer(c_int) :: c_read_box_as
    end function
    function c_set_reals(doc, path, count, values) bind(c, name='pxm_set_reals')
      import :: c_ptr, c_int, c_char, c_double
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int), value :: count
      real(c_double), intent(in) :: values(*)
      integer(c_int) :: c_set_reals
    end function
    function c_set_ints(doc, path, count, values) bind(c, name='pxm_set_ints')
      import :: c_ptr, c_int, c_char, c_int32_t
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int), value :: count
      integer(c_int32_t), intent(in) :: values(*)
      integer(c_int) :: c_set_ints
    end function
    function c_set_text(doc, path, text) bind(c, name='pxm_set_text')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*), text(*)
      integer(c_int) :: c_set_text
    end function
    function c_get_numbers(doc, path, values, capacity, count) bind(c, name='pxm_get_numbers')
      import :: c_ptr, c_int, c_char, c_double
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*)
      real(c_double), intent(inout) :: values(*)
      integer(c_int), value :: capacity
      integer(c_int), intent(out) :: count
      integer(c_int) :: c_get_numbers
    end function
    function c_get_text(doc, path, text) bind(c, name='pxm_get_text')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: path(*)
      type(c_ptr), intent(out) :: text
      integer(c_int) :: c_get_text
    end function
    function c_param_count(doc, bundle, count) bind(c, name='pxm_param_count')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: bundle(*)
      integer(c_int), intent(out) :: count
      integer(c_int) :: c_param_count
    end function
    function c_param_entry(doc, bundle, i, name, kind, count) bind(c, name='pxm_param_entry')
      import :: c_ptr, c_int, c_char
      type(c_ptr), value :: doc
      character(kind=c_char), intent(in) :: bundle(*)
      integer(c_int), value :: i
      type(c_ptr), intent(out) :: name
      integer(c_int), intent(out) :: kind, count
      integer(c_int) :: c_param_entry
    end function
    function c_set_threads(n) bind(c, name='pxm_set_threads')
      import :: c_int
      integer(c_int), value :: n
      integer(c_int) :: c_set_threads
    end function
    function c_strlen(s) bind(c, name='strlen')
      import :: c_ptr, c_size_t
      type(c_ptr), value :: s
      integer(c_size_t) :: c_strlen
    end function
  end interface

contains

  ! ---------------------------------------------------------------- helpers

  ! A Fortran string as a C one: trailing blanks dropped, NUL added.
  pure function c_str(text) result(s)
    character(len=*), intent(in) :: text
    character(kind=c_char, len=len_trim(text) + 1) :: s
    s = trim(text) // c_null_char
  end function

  ! A copy of a C string ("" for NULL).
  function f_str(p) result(s)
    type(c_ptr), intent(in) :: p
    character(len=:), allocatable :: s
    character(kind=c_char), pointer :: chars(:)
    integer :: n, k
    if (.not. c_associated(p)) then
      s = ''
      return
    end if
    n = int(c_strlen(p))
    call c_f_pointer(p, chars, [n])
    allocate(character(len=n) :: s)
    do k = 1, n
      s(k:k) = chars(k)
    end do
  end function

  ! Hands status to the caller, or stops with the handle's message.
  subroutine finish(doc, s, status)
    type(c_ptr), intent(in) :: doc
    integer(c_int), intent(in) :: s
    integer, intent(out), optional :: status
    if (present(status)) then
      status = int(s)
    else if (s /= PXM_OK) then
      write (error_unit, '(a)') 'pelxamesh: ' // f_str(c_strstatus(s)) // ': ' // f_str(c_error(doc))
      error stop
    end if
  end subroutine

  ! The C form of a 1-based index: -1 (refused there, with a message) for one below 1.
  pure function c_index(i) result(k)
    integer, intent(in) :: i
    integer(c_int) :: k
    k = int(max(i, 0) - 1, c_int)
  end function

  ! ---------------------------------------------------------------- documents

  ! A new empty document in doc.
  subroutine pxm_create(doc, status)
    type(pxm_doc), intent(out) :: doc
    integer, intent(out), optional :: status
    doc%handle = c_create()
    if (c_associated(doc%handle)) then
      call finish(doc%handle, int(PXM_OK, c_int), status)
    else
      if (present(status)) then
        status = PXM_ERR_MEMORY
      else
        write (error_unit, '(a)') 'pelxamesh: out of memory: no document could be made'
        error stop
      end if
    end if
  end subroutine

  ! Releases the document; doc is empty afterwards.
  subroutine pxm_destroy(doc)
    type(pxm_doc), intent(inout) :: doc
    call c_destroy(doc%handle)
    doc%handle = c_null_ptr
  end subroutine

  ! The message of this thread's last failure on doc.
  function pxm_error(doc) result(message)
    type(pxm_doc), intent(in) :: doc
    character(len=:), allocatable :: message
    message = f_str(c_error(doc%handle))
  end function

  ! A fixed text for a status.
  function pxm_strstatus(status) result(text)
    integer, intent(in) :: status
    character(len=:), allocatable :: text
    text = f_str(c_strstatus(int(status, c_int)))
  end function

  ! The library's version.
  function pxm_version() result(text)
    character(len=:), allocatable :: text
    text = f_str(c_version())
  end function

  ! Replaces doc's contents by a file or URL; flags 0 (default) or PXM_LAZY.
  subroutine pxm_read(doc, path, flags, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path
    integer, intent(in), optional :: flags
    integer, intent(out), optional :: status
    integer(c_int) :: f
    f = 0
    if (present(flags)) f = int(flags, c_int)
    call finish(doc%handle, c_read(doc%handle, c_str(path), f), status)
  end subroutine

  ! Writes doc to path (PXM_ASCII, PXM_BINARY_BE or PXM_BINARY_LE); a failure keeps the old file.
  subroutine pxm_write(doc, path, format, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path
    integer, intent(in) :: format
    integer, intent(out), optional :: status
    call finish(doc%handle, c_write(doc%handle, c_str(path), int(format, c_int)), status)
  end subroutine

  ! Adds a location of size(dims) dimensions (1 to 4).
  subroutine pxm_add_location(doc, name, dims, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: name
    integer, intent(in) :: dims(:)
    integer, intent(out), optional :: status
    integer(c_int64_t) :: wide(max(size(dims), 1))
    wide = 0
    wide(1:size(dims)) = int(dims, c_int64_t)
    call finish(doc%handle, c_add_location(doc%handle, c_str(name), int(size(dims), c_int), wide), status)
  end subroutine

  ! Packs an array with "VoZip", "VoByteRLE" or "VoRLEZ" ("" for none); level 1-9 or -1.
  subroutine pxm_set_codec(doc, array, codec, level, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: array, codec
    integer, intent(in), optional :: level
    integer, intent(out), optional :: status
    integer(c_int) :: l
    l = -1
    if (present(level)) l = int(level, c_int)
    call finish(doc%handle, c_set_codec(doc%handle, c_str(array), c_str(codec), l), status)
  end subroutine

  ! Adds a field over one array.
  subroutine pxm_add_field(doc, name, array, method, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: name, array
    integer, intent(in) :: method
    integer, intent(out), optional :: status
    call finish(doc%handle, c_add_field(doc%handle, c_str(name), c_str(array), int(method, c_int)), status)
  end subroutine

  ! Number of arrays of doc.
  function pxm_array_count(doc) result(n)
    type(pxm_doc), intent(in) :: doc
    integer :: n
    n = int(c_array_count(doc%handle))
  end function

  ! Index (from 1) of the array named name, or "Location/Name".
  subroutine pxm_find_array(doc, name, i, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: name
    integer, intent(out) :: i
    integer, intent(out), optional :: status
    integer(c_int) :: k, s
    k = -1
    s = c_find_array(doc%handle, c_str(name), k)
    i = int(k) + 1
    call finish(doc%handle, s, status)
  end subroutine

  ! Describes array i (from 1).
  subroutine pxm_array_info(doc, i, info, status)
    type(pxm_doc), intent(inout) :: doc
    integer, intent(in) :: i
    type(pxm_array), intent(out) :: info
    integer, intent(out), optional :: status
    type(c_info) :: c
    integer(c_int) :: s
    s = c_array_info(doc%handle, c_index(i), c)
    if (s == PXM_OK) then
      info%name = f_str(c%name)
      info%reference = f_str(c%reference)
      info%location = f_str(c%location)
      info%codec = f_str(c%codec)
      info%type = int(c%type)
      info%components = int(c%components)
      info%ndims = int(c%ndims)
      info%dims = c%dims
      info%nodes = c%nodes
      info%bytes = c%bytes
    end if
    call finish(doc%handle, s, status)
  end subroutine

  ! ---------------------------------------------------------------- parameters

  ! Sets doubles at a path of bundle names ("Units/Scale").
  subroutine pxm_set_reals(doc, path, values, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path
    real(real64), intent(in) :: values(:)
    integer, intent(out), optional :: status
    real(c_double) :: copy(max(size(values), 1))
    copy = 0
    copy(1:size(values)) = values
    call finish(doc%handle, c_set_reals(doc%handle, c_str(path), int(size(values), c_int), copy), status)
  end subroutine

  ! Sets 32-bit integers at a path.
  subroutine pxm_set_ints(doc, path, values, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path
    integer(int32), intent(in) :: values(:)
    integer, intent(out), optional :: status
    integer(c_int32_t) :: copy(max(size(values), 1))
    copy = 0
    copy(1:size(values)) = values
    call finish(doc%handle, c_set_ints(doc%handle, c_str(path), int(size(values), c_int), copy), status)
  end subroutine

  ! Sets a text at a path (trailing blanks dropped).
  subroutine pxm_set_text(doc, path, text, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path, text
    integer, intent(out), optional :: status
    call finish(doc%handle, c_set_text(doc%handle, c_str(path), c_str(text)), status)
  end subroutine

  ! Copies the numbers at path into values (as many as fit); count gets how many there are.
  subroutine pxm_get_numbers(doc, path, values, count, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path
    real(real64), intent(inout) :: values(:)
    integer, intent(out), optional :: count
    integer, intent(out), optional :: status
    real(c_double) :: copy(max(size(values), 1))
    integer(c_int) :: n, s
    n = 0
    s = c_get_numbers(doc%handle, c_str(path), copy, int(size(values), c_int), n)
    if (s == PXM_OK) values(1:min(int(n), size(values))) = copy(1:min(int(n), size(values)))
    if (present(count)) count = int(n)
    call finish(doc%handle, s, status)
  end subroutine

  ! The text at path.
  subroutine pxm_get_text(doc, path, text, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: path
    character(len=:), allocatable, intent(out) :: text
    integer, intent(out), optional :: status
    type(c_ptr) :: p
    integer(c_int) :: s
    p = c_null_ptr
    s = c_get_text(doc%handle, c_str(path), p)
    text = f_str(p)
    call finish(doc%handle, s, status)
  end subroutine

  ! Number of entries of the bundle at path ("" for the top level).
  subroutine pxm_param_count(doc, bundle, count, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: bundle
    integer, intent(out) :: count
    integer, intent(out), optional :: status
    integer(c_int) :: n
    n = 0
    call finish(doc%handle, c_param_count(doc%handle, c_str(bundle), n), status)
    count = int(n)
  end subroutine

  ! Entry i (from 1) of the bundle at path: name, kind (PXM_PARAM_...) and item count.
  subroutine pxm_param_entry(doc, bundle, i, name, kind, count, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: bundle
    integer, intent(in) :: i
    character(len=:), allocatable, intent(out) :: name
    integer, intent(out) :: kind, count
    integer, intent(out), optional :: status
    type(c_ptr) :: p
    integer(c_int) :: k, n, s
    p = c_null_ptr
    k = 0
    n = 0
    s = c_param_entry(doc%handle, c_str(bundle), c_index(i), p, k, n)
    name = f_str(p)
    kind = int(k)
    count = int(n)
    call finish(doc%handle, s, status)
  end subroutine

  ! Threads that pack and unpack arrays: n >= 1, or 0 for every core.
  subroutine pxm_set_threads(n, status)
    integer, intent(in) :: n
    integer, intent(out), optional :: status
    integer(c_int) :: s
    s = c_set_threads(int(n, c_int))
    if (present(status)) then
      status = int(s)
    else if (s /= PXM_OK) then
      write (error_unit, '(a)') 'pelxamesh: usage error: a thread count below 0'
      error stop
    end if
  end subroutine

  ! ---------------------------------------------------------------- arrays

  ! What every specific pxm_add_array does once its values are a C pointer.
  subroutine add_array_any(doc, name, location, type, values, bytes, components, status)
    type(pxm_doc), intent(inout) :: doc
    character(len=*), intent(in) :: name, location
    integer, intent(in) :: type
    type(c_ptr), intent(in) :: values
    integer(int64), intent(in) :: bytes
    integer, intent(in), optional :: components
    integer, intent(out), optional :: status
    integer(c_int) :: c
    c = 1
    if (present(components)) c = int(components, c_int)
    call finish(doc%handle, c_add_array_sized(doc%handle, c_str(name), c_str(location), int(type, c_int), c, &
                                              values, int(bytes, c_size_t)), status)
  end subroutine

  subroutine read_values_any(doc, i, type, buffer, bytes, status)
    type(pxm_doc), intent(inout) :: doc
    integer, intent(in) :: i, type
    type(c_ptr), intent(in) :: buffer
    integer(int64), intent(in) :: bytes
    integer, intent(out), optional :: status
    call finish(doc%handle, c_read_values_as(doc%handle, c_index(i), int(type, c_int), buffer, &
                                             int(bytes, c_size_t)), status)
  end subroutine

  ! 1-based inclusive bounds become the C interface's 0-based half-open ones.
  subroutine read_box_any(doc, i, type, lo, hi, buffer, bytes, status)
    type(pxm_doc), intent(inout) :: doc
    integer, intent(in) :: i, type
    integer, intent(in) :: lo(:), hi(:)
    type(c_ptr), intent(in) :: buffer
    integer(int64), intent(in) :: bytes
    integer, intent(out), optional :: status
    integer(c_int64_t) :: first(4), last(4)
    integer :: n
    first = 0
    last = 0
    n = min(size(lo), size(hi), 4)
    first(1:n) = int(lo(1:n), c_int64_t) - 1
    last(1:n) = int(hi(1:n), c_int64_t)
    call finish(doc%handle, c_read_box_as(doc%handle, c_index(i), int(type, c_int), first, last, buffer, &
                                          int(bytes, c_size_t)), status)
  end subroutine

  include 'pelxamesh_specifics.inc'

end module pelxamesh
