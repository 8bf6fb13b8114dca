#!/usr/bin/env python3
"""Writes seed documents for the XML fuzzers: text documents in one folder,
binary bodies (a version-picking byte, then what follows the header) in another."""
import os
import sys

TEXT = [
    b'<?xml version="1.0" encoding="UTF-8" ?>\r\n<r a="1" b=\'x &amp; y\'>\r\n\t<c>t</c>\r\n\t<d />\r\n</r>\r\n',
    b'\xef\xbb\xbf<a> x <b/> <![CDATA[ p\r\n q ]]> &#32;&#x41;<?pi?><!-- c --></a>',
    b'<a>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</a>',
]
BINARY = [
    b'\x00' + b'\x00\x01a\x00\x01\x00',
    b'\x00' + b'\x00\x01r\x00\x02\x00\x01\x01c\x01\x02\x01k\x01v\x01\x00\x01t',
    b'\x01' + b'\x01\x01a\x02\x01k\x02v\x00\x03z\x01\x00\x00\x00\x04qw\x00',
]


def main():
    text_dir, binary_dir = sys.argv[1], sys.argv[2]
    for folder, seeds in ((text_dir, TEXT), (binary_dir, BINARY)):
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds):
            with open(os.path.join(folder, "seed%d" % i), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
