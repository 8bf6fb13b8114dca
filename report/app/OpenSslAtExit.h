#pragma once
// Qt's network thread is detached: a process can exit while that thread is still
// ending, and OpenSSL's own exit clean-up then frees the thread's state beneath
// it (a double free, or a crash after the work was done). Called first in a
// process that uses Qt's network classes, before Qt loads its TLS back end:
// OpenSSL's first set-up decides, and the memory goes back with the process.
void SkipOpenSslExitCleanup();
