#!/usr/bin/env python3
"""Makes the agent's archive and appends it to an executable.

    kn_archive.py make <out.zip> <file>...   a ZIP of the files, by their base names
    kn_archive.py append <executable> <zip>  the ZIP appended to the executable

The ZIP is reproducible (fixed dates, sorted names). Appending writes a new file
beside the executable, fsyncs it and renames it over the old one.
"""
import os
import sys
import zipfile


def replace(path, data, mode):
    temp = path + '.tmp'
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        with os.fdopen(fd, 'wb') as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise
    folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def make(out, files):
    names = {}
    for path in files:
        name = os.path.basename(path)
        if name in names:
            sys.exit(f'kn_archive.py: {name} given twice')
        names[name] = path
    temp = out + '.tmp'
    with zipfile.ZipFile(temp, 'w', zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(names):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(names[name], 'rb') as f:
                archive.writestr(info, f.read())
    with open(temp, 'rb') as f:
        data = f.read()
    os.unlink(temp)
    replace(out, data, 0o644)


def append(executable, archive):
    with open(executable, 'rb') as f:
        program = f.read()
    with open(archive, 'rb') as f:
        data = f.read()
    replace(executable, program + data, os.stat(executable).st_mode & 0o7777)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == 'make':
        make(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 4 and sys.argv[1] == 'append':
        append(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
