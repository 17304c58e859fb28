"""Replacing an output only by a complete new one, for the outputs that
Python's writers make (VTK's and meshio's, and the files they make beside the
target): the library's own writes replace their targets the same way.

replace(path, write) runs write(name) on a temporary name in a folder beside
the target, syncs every file made, then renames them over the old ones. A
failure of the write or of the renames is a Failure naming path, said as the
tool says it ("OUT: cannot write: No space left on device"); the old files
stay as they were.
"""
import contextlib
import errno
import os
import shutil
import stat
import tempfile

class Failure(Exception):
    """A file-dependent failure: exit status 1."""


class OutputFailure(Failure):
    """The output itself could not be made, said as the tool says it:
    "OUT: cannot write: No space left on device"."""

    def __init__(self, path, what, cause):
        super().__init__(f"{path}: {what}: {cause}")


# What a failed write leaves in errno (full disk, quota, file size limit,
# failing disk, a FIFO where the writer seeks); other values there may be
# left over from calls that failed harmlessly (a file looked for and not
# found).
_WRITE_ERRNOS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.ESPIPE}


class CErrno:
    """The C library's errno of this thread. VTK's writers and numpy's
    tofile (meshio's binary formats) report a failed write without its
    cause, which errno still holds right after they return."""

    def __init__(self):
        try:
            import ctypes

            # getattr: a double underscore name in a class body would be mangled.
            location = getattr(ctypes.CDLL(None), "__errno_location")
            location.restype = ctypes.POINTER(ctypes.c_int)
            self._location = location
        except (OSError, AttributeError):  # not glibc's (or musl's) name for it
            self._location = None

    def clear(self):
        if self._location:
            self._location()[0] = 0

    def cause(self):
        """errno when it says why a write failed, else 0."""
        value = self._location()[0] if self._location else 0
        return value if value in _WRITE_ERRNOS else 0


def _write_errno(e, c_errno):
    """The errno of a failed write: of an OSError in the chain of exception
    e, else the C library's."""
    seen = set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        if isinstance(e, OSError) and e.errno:
            return e.errno
        e = e.__cause__ or e.__context__
    return c_errno.cause()



def _resolve(path):
    """The file that writing to path reaches, as the library's atomic
    replacement finds it: symbolic links followed, also when the last one
    names nothing yet; ELOOP for a chain that goes round."""
    resolved = path
    for hops in range(41):  # as many links as Linux follows in one lookup
        try:
            link = os.readlink(resolved)
        except OSError as e:
            if e.errno in (errno.EINVAL, errno.ENOENT):  # not a link, or nothing there
                return resolved
            raise
        if hops == 40:
            break
        resolved = os.path.join(os.path.dirname(resolved), link)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _sync(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def replace(path, write):
    """Runs write(name) so that the file it writes, and every file it makes
    beside it (an .xdmf's .h5, a .vtm's folder of pieces), replace what path
    names only once all of them are complete and synced: a failure leaves the
    old files as they were, and no temporary. As the tool's outputs do, a
    symbolic link is followed (the file it names is replaced, or made where
    it points), a replaced file keeps its permissions and, where it may, its
    owner, a file that could not be written is refused, and a FIFO or a
    device is written in place."""
    def failure(e, what="cannot create"):
        return OutputFailure(path, what, e.strerror or os.strerror(e.errno))

    try:
        target = _resolve(path)
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    except OSError as e:
        raise failure(e) from None
    if old is not None and stat.S_ISDIR(old.st_mode):
        raise failure(OSError(errno.EISDIR, os.strerror(errno.EISDIR)))
    if old is not None and not stat.S_ISREG(old.st_mode):
        # A FIFO or a device has no folder entry to replace: its reader or
        # driver takes the bytes as they come.
        _written(path, write, target)
        return
    if old is not None and not os.access(target, os.W_OK):
        raise failure(OSError(errno.EACCES, os.strerror(errno.EACCES)))
    folder, base = os.path.split(target)
    folder = folder or "."
    try:
        temporary = tempfile.mkdtemp(prefix=f".{base}.pxm-tmp-", dir=folder)
    except OSError as e:
        # A missing folder is the target's own failure, as for any file;
        # else the target could be written, its folder not.
        if e.errno in (errno.ENOENT, errno.ENOTDIR):
            raise failure(e) from None
        raise failure(e, f"cannot create a temporary folder in {folder}") from None
    try:
        _written(path, write, os.path.join(temporary, base))
        made = sorted(os.listdir(temporary), key=lambda name: name == base)  # the target last
        try:
            for name in made:
                for where, _, files in os.walk(os.path.join(temporary, name)):
                    for f in files:
                        _sync(os.path.join(where, f))
                if not os.path.isdir(os.path.join(temporary, name)):
                    _sync(os.path.join(temporary, name))
            for name in made:
                _put_in_place(os.path.join(temporary, name), os.path.join(folder, name), temporary)
        except OSError as e:
            raise failure(e, "cannot write") from None
        # The renames survive a crash of the machine too, where the
        # filesystem can sync a folder.
        with contextlib.suppress(OSError):
            _sync(folder)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)


def _written(path, write, name):
    """write(name), with what a failed write says turned into the cause,
    naming path."""
    c_errno = CErrno()
    c_errno.clear()
    try:
        write(name)
    except Failure:
        raise
    except Exception as e:
        cause = _write_errno(e, c_errno)
        if cause:
            raise OutputFailure(path, "cannot write", os.strerror(cause)) from None
        raise


def _put_in_place(made, target, temporary):
    """Renames made over target, keeping the permissions and owner of a file
    it replaces; a folder it replaces is moved into temporary, which goes."""
    try:
        old = os.lstat(target)
    except FileNotFoundError:
        old = None
    if old is not None and stat.S_ISDIR(old.st_mode) and os.path.isdir(made):
        # rename() puts a folder only over an empty one.
        kept = os.path.join(tempfile.mkdtemp(dir=temporary), "old")
        os.rename(target, kept)
        try:
            os.rename(made, target)
        except OSError:
            os.rename(kept, target)
            raise
        return
    if old is not None and stat.S_ISREG(old.st_mode):
        with contextlib.suppress(OSError):  # another user's file, replaced by one who is not root
            os.chown(made, old.st_uid, old.st_gid)
        os.chmod(made, stat.S_IMODE(old.st_mode))
    os.replace(made, target)

