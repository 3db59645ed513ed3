// The object manager core as the other sim areas see it: objects with a hidden header (type,
// name, reference count, delete routine), the kernel handle table and the object types.
// The namespace of names (\Device\X, symbolic links) is the I/O manager's, not this file's.
// Drivers never include this header.
#pragma once

#include <wdm.h>

#include <string>

// An object type. waitOffset is where the dispatcher object sits in a body of this type
// (ZwWaitForSingleObject waits on it), or -1 when objects of the type are not waitable.
// onHandleClose, when set, runs on every ZwClose of a handle to such an object, with the number
// of handles still open on it (0: the last one went), before the handle's reference is dropped.
struct _OBJECT_TYPE {
    const char* name;
    LONG waitOffset;
    void (*onHandleClose)(PVOID body, ULONG handlesLeft) = nullptr;
};

namespace sim::ob {

// Runs when the last reference goes, before the memory is released. It must not touch other
// objects' headers under a lock of its own that ObfDereferenceObject's callers may hold.
using DeleteRoutine = void (*)(PVOID body);

// A new object of type with a zeroed, 16-byte aligned body of bodySize bytes and one reference
// (the caller's). onDelete may be nullptr.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize, DeleteRoutine onDelete);
// A kernel handle to object with access recorded; the handle holds its own reference.
NTSTATUS InsertHandle(PVOID object, ACCESS_MASK access, PHANDLE handle);

// The type of an object body, or nullptr if body is not a live object.
POBJECT_TYPE TypeOf(PVOID body);
// References held on an object now (for tests and leak reports), and handles open on it.
LONG_PTR ReferenceCount(PVOID body);
// Drops one of the caller's references when it is not the last, in one step (a count read first
// could be the last by the time it is dropped); false, and nothing dropped, when it is the last.
bool DereferenceUnlessLast(PVOID body);
ULONG HandleCountOf(PVOID body);
// The name recorded with an object (the namespace sets it; empty by default).
void SetName(PVOID body, const std::u16string& name);
std::u16string NameOf(PVOID body);

// The object types of the machine. Areas that need another type define their own _OBJECT_TYPE
// with static storage.
POBJECT_TYPE ThreadType();
POBJECT_TYPE EventType();
POBJECT_TYPE FileType();
POBJECT_TYPE DeviceType();
POBJECT_TYPE DriverType();
POBJECT_TYPE SymbolicLinkType();

// Handles open now, and live objects (for tests).
size_t HandleCount();
size_t LiveObjectCount();
// How many freed objects stay poisoned before their memory goes (a late use is reported by
// name). None keeps a fuzz target's inputs from leaving memory behind; the host sanitizer then
// catches a late use.
constexpr size_t kDefaultGraveyardSize = 256;
void SetGraveyardSize(size_t count);

// Failure injection: the next count calls of ObReferenceObjectByHandle fail with status.
void FailReferenceByHandle(ULONG count, NTSTATUS status = STATUS_INVALID_HANDLE);

} // namespace sim::ob
