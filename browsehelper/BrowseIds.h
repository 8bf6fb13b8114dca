#pragma once
// Identifiers of the browse helper's class, interface, type library and application.
#include "platform/com/Com.h"

namespace browsehelper {

extern const platform::com::GUID APPID_LqxBrowseHelper;
extern const platform::com::CLSID CLSID_ProvideBrowseInfo;
extern const platform::com::IID IID_IProvideBrowseInfo;
extern const platform::com::GUID LIBID_LqxBrowseHelperLib;

inline constexpr const char* kAppIdText = "{4D0EF64C-71D3-4A05-93B1-8EC58AE8D6D9}";
inline constexpr const char* kClsidText = "{05716308-1784-4166-942E-0A09F1DE83D1}";
inline constexpr const char* kIidText = "{215A541D-448C-4A16-9E98-C538E92BAAF5}";
inline constexpr const char* kLibIdText = "{31C7877D-92BA-4167-B879-375D8C938822}";
inline constexpr const char* kProgId = "LqxBrowseHelper.ProvideBrowseInfo.1";
inline constexpr const char* kVersionIndependentProgId = "LqxBrowseHelper.ProvideBrowseInfo";
// String resource 100, the class's localized name.
inline constexpr const char* kProjectName = "LqxBrowseHelper";

// Where the shell library is registered: an absolute path, nothing else is loaded.
inline constexpr const char* kShellLibraryKey = "SOFTWARE\\Kestrion\\Shell";
inline constexpr const char* kShellLibraryValue = "LibraryPath";

} // namespace browsehelper
