#!/bin/sh
# Seeds for fuzz_legacy_import: INI files as the older configuration wrote
# them (both adapters, forwarding rules) and some it refuses.
set -e
out=$1
rm -rf "$out" && mkdir -p "$out"
printf '[vnic1]\naddrmin = 10.37.129.0\naddrmax = 10.37.129.200\nmask = 255.255.255.0\ndisabled = 1\n[vnic0]\naddrmin = 10.211.55.10\naddrmax = 10.211.55.99\nmask = 255.255.0.0\ndisabled = 0\n[tcp]\n80 = 10.0.0.5:8080\n22 = 10.0.0.6:2222\n[udp]\n53 = 10.0.0.7:53\n' >"$out/both"
printf '[tcp]\n80 = 10.0.0.5:8080\n[udp]\n53 = 10.0.0.7:53\n' >"$out/rules"
printf '[vnic1]\naddrmin = 10.37.129.0\naddrmax = 10.37.129.200\nmask = 255.255.255.0\ndisabled = 0\n' >"$out/one"
printf '[b]\n x = 1 \ny=2\n\n; note\n[a]\nz = 3\n[b]\nx = 4\n' >"$out/ini"
