// The factory through which every image obtains its file layer.
#include "CommonFile.h"
#include "MergedFile.h"
#include "NonCachedFile.h"

#include <new>

ICommonFile* CreateFileAbstraction(uint32_t type, uint32_t alignment)
{
    switch (type) {
    case FILE_TYPE_ORDINARY: return new (std::nothrow) COrdinaryFile();
    case FILE_TYPE_NON_CACHED: return CNCFile::New(alignment);
    case FILE_TYPE_MERGED: return CMergedFile::New();
    default: return nullptr;
    }
}
