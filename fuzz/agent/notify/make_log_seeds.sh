#!/bin/sh
# Seeds for fuzz_task_log: logs of the run (levels, fields, markup, a second
# run's log, one cut short) in the agent's text form.
set -e
out=$1
run=5A7942D2-8CBB-497B-8458-A925E77BF4C7
rm -rf "$out" && mkdir -p "$out"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<log uuid="%s"><event id="7" level="2" time="1000" message="Copied &lt;b&gt;3&lt;/b&gt; files"/><event id="8" level="1" time="0" message="two&#10;lines"><field name="quoted" type="TString">"abc"</field><field name="count" type="TLong">42</field><field name="none">ignored</field></event><event level="4"/></log>\n' $run >"$out/levels"
printf '<log uuid="%s"><event id="1" level="3" time="1700000000000" message="a &amp; b &lt;i&gt;c&lt;/i&gt;"><field name="n" type="TLong">5</field></event></log>' $run >"$out/html"
printf '<log uuid="0F8FAD5B-D9CB-469F-A165-70867728950E"><event id="x"/></log>' >"$out/other"
printf '<log uuid="%s"><event id="1" message="kept"/><event id="2" message="cut' $run >"$out/cut"
