#pragma once
// The object collector under the agent's reference-counted objects.
//
// An in-process stand-in for the product's collector library. It owns object
// memory, knows registered objects (by the address of their 32-bit count, which
// only the agent writes) and the member edges between them, and reclaims groups
// of objects that only reference each other. Handles are opaque pointers.
#include <cstddef>
#include <cstdint>

extern "C" {

using GCHandle = void*;
// Member callback: (member record, operation 1 set / 2 drop / 3 copy out, argument).
using GCMemberCallback = intptr_t (*)(void* record, int operation, void* argument);

GCHandle GCAttach(int reserved);
void GCDetach(GCHandle process);

void* GCRefObjectAlloc(size_t size);
void GCRefObjectFree(void* memory);

GCHandle GCAddObjectDebug(GCHandle process, int32_t* count, void* object);
// Non-zero low byte: the caller destroys the object now. flag 1: the handle ends.
uint32_t GCReleaseObject(GCHandle object, int flag);

void* GCMemberRefAlloc(size_t size);
void GCMemberRefFree(void* memory);

GCHandle GCAddMember(GCHandle process, GCHandle owner, GCHandle target, int flag, void* record,
                     GCMemberCallback callback);
void GCResetMember(GCHandle member, GCHandle target, void* referenceRecord);
void GCResolveMember(GCHandle member, void* out);
void GCReleaseMember(GCHandle member);

// Breaks the member edges of unreachable objects, so that their counts drop
// to 0 and the agent destroys them. Returns how many edges were broken.
size_t GCCleanup();

// For tests: registered objects and live member edges.
size_t GCObjectCount();
size_t GCMemberCount();

} // extern "C"
