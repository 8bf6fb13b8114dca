#pragma once
// The dual interface of ProvideBrowseInfo (LqxBrowseHelper.idl holds its definition).
#include "platform/com/OleAuto.h"

#include <cstdint>

namespace browsehelper {

using platform::com::BSTR;
using platform::com::HRESULT;
using platform::com::VARIANT;

enum BrowseDispId : platform::com::DISPID {
    DISPID_GetArchivePathInfo = 1,
    DISPID_BeforeRelease = 2,
    DISPID_GetLqxArchives = 3,
    DISPID_GetLqxArchiveSlices = 4,
    DISPID_CreateTmpFileForOpen = 5,
};

class IProvideBrowseInfo : public platform::com::IDispatch {
public:
    virtual HRESULT GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, VARIANT* info) = 0;
    virtual HRESULT BeforeRelease() = 0;
    virtual HRESULT GetLqxArchives(VARIANT* archives) = 0;
    virtual HRESULT GetLqxArchiveSlices(BSTR archiveUri, VARIANT* slices) = 0;
    virtual HRESULT CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath,
                                         int32_t* result) = 0;

protected:
    ~IProvideBrowseInfo() = default;
};

// Lets CoCreateInstance hand out IProvideBrowseInfo for a remote object in this process.
void RegisterProvideBrowseInfoProxy();

} // namespace browsehelper
