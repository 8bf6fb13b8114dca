#pragma once
// Registration scripts in the registrar's text form, applied to the registry store.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {0000...} = s 'Some Class'
//           {
//               LocalServer32 = s '%MODULE%'
//               val AppID = s '%APPID%'
//               Elevation { val Enabled = d '1' }
//           }
//       }
//   }
//
// Keys are bare or 'quoted' names (a quote inside is written twice), optionally
// with a default value `= s 'text'` (REG_SZ), `= d 'number'` (REG_DWORD, decimal
// or 0x hex) or `= b 'hex bytes'` (REG_BINARY), and a block of subkeys and
// `val name = type 'value'` lines. %NAME% is replaced by the variable's value
// inside names and values (%% is one %). Braces, '=' and names are separated by
// white space; a brace followed by more text starts a name ({0000...}).
//
// Registering creates every key and value; a ForceRemove key is deleted first,
// a Delete key is only deleted. Unregistering deletes ForceRemove keys with all
// below them, leaves NoRemove keys (but removes the values listed under them and
// descends), and deletes a plain key after its listed subkeys when nothing else
// remains below it. Each root is changed in one atomic store update.
#include "platform/com/Com.h"
#include "platform/registry/RegistryStore.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::com {

typedef std::vector<std::pair<std::string, std::string>> RegistrarVariables;

// E_INVALIDARG (with `error` naming the place) for a script that does not parse
// or names an unknown variable; a registry failure as HRESULT_FROM_WIN32.
HRESULT ApplyRegistrationScript(RegistryStore& store, std::string_view script, bool doRegister,
                                const RegistrarVariables& variables, std::string* error = nullptr);

} // namespace platform::com
