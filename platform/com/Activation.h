#pragma once
// The client half of local-server activation. CoCreateInstance finds the class's
// server in the registry store (HKCR\CLSID\{clsid}\LocalServer32), connects to
// the running instance or starts one when none runs, and hands back a proxy
// whose calls travel to the object in the server. Releasing the last reference
// of the proxy releases the object.
#include "platform/com/OleAuto.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace platform::com {

// Only CLSCTX_LOCAL_SERVER is served. Starting a server has ActivationTimeoutMs():
// CO_E_SERVER_START_TIMEOUT when it does not report ready in that time (or another
// client's start of it does not end in it), CO_E_SERVER_EXEC_FAILURE when it cannot
// be started or ends without offering the class. A running server (busy, or with a
// full backlog) is waited for within CallTimeoutMs(), as a call is: RPC_E_TIMEOUT
// when it does not answer in it. REGDB_E_CLASSNOTREG when the class is not
// registered (RegistryFailure when the store cannot be read), ERROR_FILENAME_EXCED_RANGE
// when its socket path is longer than kMaxSocketPath, E_NOINTERFACE when the object lacks the interface or no proxy for it
// is known here.
//
// Every call through the proxy has CallTimeoutMs(), which travels with the call so
// that the server can drop work and answers nobody waits for: a server that does
// not answer in time gives RPC_E_TIMEOUT, and the proxy is disconnected from then
// on (RPC_E_DISCONNECTED).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object);

// $VSO_COM_START_TIMEOUT_MS (default 10000, at most 600000) and
// $VSO_COM_CALL_TIMEOUT_MS (default 300000, at most 86400000), read on every
// activation and call. Unset or empty takes the default, and so does a bad value
// here; a program checks them first with DeadlineSettingsProblem.
int ActivationTimeoutMs();
int CallTimeoutMs();
// Empty when both deadline settings are unset, empty, or a whole positive number of
// milliseconds within their cap; else one line saying which is not and why.
std::string DeadlineSettingsProblem();

// HKCR\<progId>\CLSID; REGDB_E_CLASSNOTREG when it is missing, CO_E_CLASSSTRING for a
// bad text, and the store's own failure (RegistryFailure) when the store cannot be read.
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);

// What a failed read of a registration means: REGDB_E_CLASSNOTREG when the key or
// value is missing or not a text, otherwise the store's error as an HRESULT (a
// damaged hive 0x800703F7, one that cannot be read 0x80070005, ...).
HRESULT RegistryFailure(uint32_t rc);

// A proxy for an interface beyond IDispatch, made over the remote object's IDispatch
// (which it holds one reference to). Registered once per process, before use.
typedef std::function<HRESULT(IDispatch* remote, void** object)> ProxyMaker;
void RegisterInterfaceProxy(REFIID iid, ProxyMaker maker);

// The process that holds the object behind a proxy (from the connection's peer).
HRESULT CoGetServerProcessId(IUnknown* proxy, pid_t* pid);

} // namespace platform::com
