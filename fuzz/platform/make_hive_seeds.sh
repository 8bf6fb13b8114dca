#!/bin/sh
# Seeds for fuzz_hive: the README's example and small hives of every type.
set -e
out=$1
rm -rf "$out" && mkdir -p "$out"
printf 'VESSORA-REGISTRY 1\n[]\n"RootValue" = dword 0x00000001\n[Software]\n[Software\\Vessora]\n"InstallDir" = sz "C:\\Program Files\\Vessora 50%%25 %%22beta%%22%%00"\n"Hash" = binary hex:01 02 AB\n"Big" = qword 0x0000000000000005\n[Software\\Vessora\\Report]\n"ReportServerEndpoints" = multi_sz "reports.vessora.example%%00192.0.2.10%%00%%00"\nEND\n' >"$out/readme"
printf 'VESSORA-REGISTRY 1\r\n# a comment\r\n\r\n[A]\r\n"" = expand_sz "%%SystemRoot%%25"\r\n"l" = link "x"\r\n"b" = dword_be 0x01020304\r\n"n" = none hex:\r\n"t" = 11 hex:00 ff\r\n[A\\b%%5C]\r\nEND\r\n' >"$out/types"
printf 'VESSORA-REGISTRY 1\n[\xc3\xa9t\xc3\xa9]\n"\xe2\x82\xac" = sz "\xf0\x9f\x98\x80%%FF"\n[\xc3\x89T\xc3\x89\\x]\nEND\n' >"$out/utf8"
printf 'VESSORA-REGISTRY 1\nEND\n' >"$out/empty"
