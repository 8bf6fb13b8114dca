// The client side of IProvideBrowseInfo: each method travels as an Invoke of the
// remote object's IDispatch.
#include "browsehelper/BrowseIds.h"
#include "browsehelper/IProvideBrowseInfo.h"
#include "platform/com/Activation.h"

#include <atomic>
#include <new>

namespace browsehelper {

using namespace platform::com;

namespace {

// Holds one reference on the remote object for its whole life and turns each typed method into an
// Invoke with that method's DISPID. Calls through IDispatch itself pass straight on to the remote.
class CProvideBrowseInfoProxy final : public IProvideBrowseInfo {
public:
    explicit CProvideBrowseInfoProxy(IDispatch* remote) : m_remote(remote) { m_remote->AddRef(); }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // These three are answered with the proxy itself, since only it has the typed methods.
        // Other interfaces are asked of the remote object, and the proxy's count stays as it was.
        if (iid == IID_IProvideBrowseInfo || iid == IID_IDispatch || iid == IID_IUnknown) {
            *object = static_cast<IProvideBrowseInfo*>(this);
            AddRef();
            return S_OK;
        }
        return m_remote->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The new count is kept in a local because m_refs no longer exists after the delete.
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT GetTypeInfoCount(uint32_t* count) override { return m_remote->GetTypeInfoCount(count); }
    HRESULT GetIDsOfNames(const OLECHAR* name, DISPID* dispid) override
    {
        return m_remote->GetIDsOfNames(name, dispid);
    }
    HRESULT Invoke(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result) override
    {
        return m_remote->Invoke(dispid, flags, params, result);
    }

    HRESULT GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, VARIANT* info) override
    {
        if (!info)
            return E_POINTER;
        BSTR args[] = {archiveUri, sliceID, path};
        return Call(DISPID_GetArchivePathInfo, args, 3, info);
    }
    HRESULT BeforeRelease() override { return Call(DISPID_BeforeRelease, nullptr, 0, nullptr); }
    HRESULT GetLqxArchives(VARIANT* archives) override
    {
        if (!archives)
            return E_POINTER;
        return Call(DISPID_GetLqxArchives, nullptr, 0, archives);
    }
    HRESULT GetLqxArchiveSlices(BSTR archiveUri, VARIANT* slices) override
    {
        if (!slices)
            return E_POINTER;
        BSTR args[] = {archiveUri};
        return Call(DISPID_GetLqxArchiveSlices, args, 1, slices);
    }
    HRESULT CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath,
                                 int32_t* result) override
    {
        if (!result)
            return E_POINTER;
        *result = 0;
        BSTR args[] = {archiveUri, sliceID, file, tempFilePath};
        VariantHolder value;
        HRESULT hr = Call(DISPID_CreateTmpFileForOpen, args, 4, &value.v);
        // Only a VT_I4 answer is taken; with any other type the result stays at the 0 set above.
        if (value.v.vt == VT_I4)
            *result = value.v.lVal;
        return hr;
    }

private:
    ~CProvideBrowseInfoProxy() { m_remote->Release(); }

    // The texts are lent to the call, not copied.
    HRESULT Call(DISPID id, BSTR* inputs, uint32_t count, VARIANT* result)
    {
        // Four slots fit the longest list, that of CreateTmpFileForOpen. A method with more inputs
        // needs a larger array here and in the server's Invoke.
        VARIANT args[4];
        for (uint32_t i = 0; i < count; ++i) {
            // DISPPARAMS holds arguments last to first. With three inputs, archiveUri (inputs[0])
            // goes to args[2] and path (inputs[2]) to args[0]; the server's Invoke turns them
            // round again.
            args[count - 1 - i].vt = VT_BSTR;
            args[count - 1 - i].bstrVal = inputs[i];
        }
        DISPPARAMS params{args, count};
        return m_remote->Invoke(id, DISPATCH_METHOD, &params, result);
    }

    IDispatch* m_remote;
    // Starts at 0, so whoever creates the proxy must AddRef it before anything can release it.
    std::atomic<ULONG> m_refs{0};
};

} // namespace

void RegisterProvideBrowseInfoProxy()
{
    RegisterInterfaceProxy(IID_IProvideBrowseInfo, [](IDispatch* remote, void** object) -> HRESULT {
        auto* proxy = new (std::nothrow) CProvideBrowseInfoProxy(remote);
        if (!proxy)
            return E_OUTOFMEMORY;
        // This reference keeps the proxy alive during QueryInterface. The Release below drops it,
        // leaving just the caller's reference on success and deleting the proxy on failure.
        proxy->AddRef();
        HRESULT hr = proxy->QueryInterface(IID_IProvideBrowseInfo, object);
        proxy->Release();
        return hr;
    });
}

} // namespace browsehelper
