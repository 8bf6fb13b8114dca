#!/usr/bin/env python3
"""Builds the agent's message catalogue from its source table.

    make_catalogue.py texts.tsv out.msg
"""
import struct
import sys

COUNT = 2258


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '\\':
            escapes = {'t': '\t', 'n': '\n', 'r': '\r', '\\': '\\'}
            if i + 1 >= len(text) or text[i + 1] not in escapes:
                raise ValueError(f'unknown escape in {text!r}')
            out.append(escapes[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def rows(path):
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            yield number, line.split('\t')


def build_catalogue(path):
    wide, narrow = {}, {}
    for number, fields in rows(path):
        if len(fields) != 3 or fields[1] not in ('W', 'A'):
            sys.exit(f'{path}:{number}: expected index<TAB>W|A<TAB>text')
        index = int(fields[0])
        if not 0 <= index < COUNT or index in wide or index in narrow:
            sys.exit(f'{path}:{number}: bad or repeated index {index}')
        text = unescape(fields[2])
        if fields[1] == 'A':
            narrow[index] = text.encode('latin-1')
        else:
            wide[index] = text
    block = bytearray()
    offsets = [0] * COUNT
    for index in range(COUNT):
        if index in narrow:
            continue
        offsets[index] = len(block)
        block += wide.get(index, '').encode('utf-16-le') + b'\0\0'
    for index in sorted(narrow):
        offsets[index] = len(block)
        block += narrow[index] + b'\0'
    return struct.pack('<II', COUNT, len(block)) + struct.pack(f'<{COUNT}I', *offsets) + bytes(block)


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    write(sys.argv[2], build_catalogue(sys.argv[1]))


if __name__ == '__main__':
    main()
