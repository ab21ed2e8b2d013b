"""seccomp_faults.py - runs a program with some system calls failing, in the kernel, through a
seccomp filter that holds for the program and everything it starts; every other call is left
alone. The program is exec'd, so it keeps this process's id.

    python3 tests/seccomp_faults.py FAULT[,FAULT...] PROGRAM [ARGS...]

Faults:
  no-onfault      mlockall with MCL_ONFAULT fails with EINVAL, as on a kernel before Linux 4.4
  fdatasync-eio   every fdatasync fails with EIO, as on a disk that lost the data
"""

import errno
import os
import sys

import seccomp

MCL_ONFAULT = 4

FAULTS = {
    "no-onfault": ("mlockall", errno.EINVAL,
                   (seccomp.Arg(0, seccomp.MASKED_EQ, MCL_ONFAULT, MCL_ONFAULT),)),
    "fdatasync-eio": ("fdatasync", errno.EIO, ()),
}


def main():
    if len(sys.argv) < 3 or any(f not in FAULTS for f in sys.argv[1].split(",")):
        sys.exit(__doc__)
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    for name in sys.argv[1].split(","):
        call, error, args = FAULTS[name]
        f.add_rule(seccomp.ERRNO(error), call, *args)
    f.load()
    os.execv(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
