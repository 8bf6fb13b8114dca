#!/bin/sh
# Seeds for fuzz_task_script: task scripts as the agent stores them, one that
# names itself as a sub-script, and a command line.
set -e
out=$1
rm -rf "$out" && mkdir -p "$out"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<task version="1.2"><uuid>5A7942D2-8CBB-497B-8458-A925E77BF4C7</uuid><display>Nightly backup</display><description>Home &amp; mail</description><notify><email address="ops@example.org"/></notify></task>\n' >"$out/task"
printf '<task><version>2.7</version><uuid>1</uuid><display>outer</display><a script="self"/></task>' >"$out/self"
printf '<task uuid="2"><display a="x">d<b/>e</display><version>x</version></task>' >"$out/pairs"
printf '/script\0self\0/uuid\0"3"\0/display\0"quoted\0' >"$out/argv"
