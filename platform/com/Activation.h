#pragma once
// The client half of local-server activation. CoCreateInstance finds the class's
// server in the registry store (HKCR\CLSID\{clsid}\LocalServer32), connects to
// the running instance or starts one when none runs, and hands back a proxy
// whose calls travel to the object in the server. Releasing the last reference
// of the proxy releases the object.
#include "platform/com/OleAuto.h"

#include <functional>
#include <sys/types.h>

namespace platform::com {

// Only CLSCTX_LOCAL_SERVER is served. The whole activation has ActivationTimeoutMs().
// REGDB_E_CLASSNOTREG when the class is not registered, CO_E_SERVER_EXEC_FAILURE
// when its server cannot be started or does not come up in that time,
// RPC_E_TIMEOUT when a running server does not answer in it, E_NOINTERFACE when
// the object lacks the interface or no proxy for it is known here.
//
// Every call through the proxy has CallTimeoutMs(): a server that does not answer
// in time gives RPC_E_TIMEOUT, and the proxy is disconnected from then on
// (RPC_E_DISCONNECTED).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid, void** object);

// $VSO_COM_START_TIMEOUT_MS (default 10000) and $VSO_COM_CALL_TIMEOUT_MS (default
// 300000), read on every activation and call; values that are not positive numbers
// take the default.
int ActivationTimeoutMs();
int CallTimeoutMs();

// HKCR\<progId>\CLSID; REGDB_E_CLASSNOTREG (or CO_E_CLASSSTRING for a bad text) otherwise.
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);

// A proxy for an interface beyond IDispatch, made over the remote object's IDispatch
// (which it holds one reference to). Registered once per process, before use.
typedef std::function<HRESULT(IDispatch* remote, void** object)> ProxyMaker;
void RegisterInterfaceProxy(REFIID iid, ProxyMaker maker);

// The process that holds the object behind a proxy (from the connection's peer).
HRESULT CoGetServerProcessId(IUnknown* proxy, pid_t* pid);

} // namespace platform::com
