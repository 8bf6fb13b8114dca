/*
 * Turns the header's text identifiers into the binary GUIDs that COM calls take, so the two forms
 * cannot drift apart.
 */
#include "browsehelper/BrowseIds.h"

namespace browsehelper {

const platform::com::GUID APPID_LqxBrowseHelper = platform::com::MakeGuid(kAppIdText);
const platform::com::CLSID CLSID_ProvideBrowseInfo = platform::com::MakeGuid(kClsidText);
const platform::com::IID IID_IProvideBrowseInfo = platform::com::MakeGuid(kIidText);
const platform::com::GUID LIBID_LqxBrowseHelperLib = platform::com::MakeGuid(kLibIdText);

} // namespace browsehelper
