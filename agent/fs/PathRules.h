#pragma once
// Canonical directory paths and the forms derived from them. A canonical
// path ends with a backslash and is a drive path (C:\dir\), a UNC path
// (\\server\share\), a verbatim path (\\?\Volume{...}\) or empty (the
// computer, whose entries are the drive letters). Pure text operations.
#include <cstddef>
#include <string>

namespace Processor {

// The canonical path of `name` relative to the canonical `base`; the result
// is written only on success. `streams` accepts one "file:stream" suffix.
bool normalize_path(const std::u16string& base, const char16_t* name, bool streams, std::u16string& result);

// 3 for X:\, the length up to the fourth backslash for \\server\share\, else 0.
size_t root_prefix_length(const std::u16string& path);

// A single name (or, drive-only, exactly a letter and a colon).
bool is_valid_name(const char16_t* name, bool driveOnly);

// The "\\?\" long form of a canonical path (without its trailing backslash);
// false for the computer root.
bool long_form(const std::u16string& canonical, std::u16string& result);
// A path without its "\\?\" or "\\?\UNC\" prefix (\\server\share for the latter).
std::u16string short_form(const std::u16string& longPath);
// \\?\UNC\server\share exactly.
bool is_share_root(const std::u16string& longPath);
// \??\ in place of \\?\ .
std::u16string nt_namespace_form(const std::u16string& longPath);
// The name native calls get for a path.
std::u16string nt_object_path(const std::u16string& path);
// The text after the last "/" or "\" (the whole text without one).
const char16_t* last_component(const char16_t* path);
// \\server\share exactly (narrow form).
bool is_ansi_share_root(const std::string& path);

} // namespace Processor
