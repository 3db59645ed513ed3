// The I/O manager: driver and device objects, file objects, IRPs and their stack locations,
// completion and cancellation, remove locks, work items, symbolic links and named events.
// Records keep their 64-bit layouts: drivers walk and patch them by hand.
#pragma once

#include "../ntstatus.h"
#include "ke.h"
#include "iosb.h"
#include "list.h"
#include "mm.h"
#include "potypes.h"

// Declares the records and calls through which a request travels down a stack of drivers and back
// up. An IRP is followed in memory by an array of stack locations; a driver fills the next lower
// one, may store its completion routine there, and hands the IRP on with IoCallDriver. Completion
// climbs the array again and calls the routines stored on the way. The inline helpers move
// CurrentLocation and CurrentStackLocation together, and the two must stay in step. The
// static_asserts pin sizes and offsets, so a field change that moves a checked one stops the
// build.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))

typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef PVOID PSECURITY_DESCRIPTOR;

// Named ahead of their definitions because the routine types and the records below refer to one
// another through pointers.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;
struct _IO_STACK_LOCATION;
struct _CM_RESOURCE_LIST;
struct _IO_RESOURCE_REQUIREMENTS_LIST;
struct _IO_TIMER;
struct _FAST_IO_DISPATCH;
struct _IO_COMPLETION_CONTEXT;
struct _SECTION_OBJECT_POINTERS;
struct _IO_WORKITEM;

typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _IRP* PIRP;
typedef struct _IO_STACK_LOCATION* PIO_STACK_LOCATION;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST* PIO_RESOURCE_REQUIREMENTS_LIST;
typedef struct _IO_TIMER* PIO_TIMER;
typedef struct _FAST_IO_DISPATCH* PFAST_IO_DISPATCH;
typedef struct _IO_COMPLETION_CONTEXT* PIO_COMPLETION_CONTEXT;
typedef struct _SECTION_OBJECT_POINTERS* PSECTION_OBJECT_POINTERS;
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM; // opaque

// ---------------------------------------------------------------------------------------------
// Codes

#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_MASTER_ADAPTER 7
#define IO_TYPE_OPEN_PACKET 8
#define IO_TYPE_TIMER 9
#define IO_TYPE_VPB 10
#define IO_TYPE_ERROR_LOG 11
#define IO_TYPE_ERROR_MESSAGE 12
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 13

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
// The same value as IRP_MJ_INTERNAL_DEVICE_CONTROL, so both names select one MajorFunction entry,
// and a driver that assigns both keeps the later assignment.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest code, not the number of codes: a table indexed by major function needs 0x1b + 1 = 28
// entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Plug and Play minor codes.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
// The numbering jumps from 0x0D to 0x0F, so a table indexed by minor code has a hole at 0x0E.
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18
#define IRP_MN_DEVICE_ENUMERATED 0x19

// Power minor codes.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
// 0x02 is also IRP_MN_REMOVE_DEVICE and IRP_MN_CHANGE_SINGLE_INSTANCE. A minor code can be
// understood only after the major code has been checked.
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// System-control (WMI) minor codes.
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

// I/O control codes: type << 16 | access << 14 | function << 2 | method.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// Takes apart what CTL_CODE builds. CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED,
// FILE_ANY_ACCESS) is 0x22 << 16 | 0x800 << 2 = 0x222000; masking and shifting that by 16 gives
// 0x22 again.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))
// The shift drops the method bits and the mask drops the access and device type above the 12-bit
// function field: 0x222000 >> 2 is 0x88800, and its low 12 bits are 0x800. A function number
// passed to CTL_CODE must fit in those 12 bits, or it runs into the access bits.
#define IoGetFunctionCodeFromCtlCode(ControlCode) (((ULONG)(ControlCode) >> 2) & 0x00000FFF)

// The method decides where a driver finds the buffers. METHOD_BUFFERED uses
// AssociatedIrp.SystemBuffer for input and output alike, so the input must be read before output
// is written over it. The direct methods describe the second buffer with MdlAddress, and
// METHOD_NEITHER hands over the raw pointers in Type3InputBuffer and UserBuffer.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS 0x0001
// Read and write access are separate bits and may be combined: 1 | 2 = 3, which CTL_CODE places at
// 0xC000.
#define FILE_WRITE_ACCESS 0x0002

#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_KEYBOARD 0x0000000b
#define FILE_DEVICE_MOUSE 0x0000000f
#define FILE_DEVICE_NAMED_PIPE 0x00000011
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_PARALLEL_PORT 0x00000016
#define FILE_DEVICE_PHYSICAL_NETCARD 0x00000017
#define FILE_DEVICE_PRINTER 0x00000018
#define FILE_DEVICE_SERIAL_MOUSE_PORT 0x0000001a
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_SCREEN 0x0000001c
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_STREAMS 0x0000001e
#define FILE_DEVICE_TAPE 0x0000001f
#define FILE_DEVICE_TRANSPORT 0x00000021
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_VIDEO 0x00000023
#define FILE_DEVICE_VIRTUAL_DISK 0x00000024
#define FILE_DEVICE_BATTERY 0x00000029
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_MODEM 0x0000002b
#define FILE_DEVICE_KS 0x0000002f
#define FILE_DEVICE_SMARTCARD 0x00000031
#define FILE_DEVICE_ACPI 0x00000032
#define FILE_DEVICE_BLUETOOTH 0x00000041
#define FILE_DEVICE_BIOMETRIC 0x00000044
#define FILE_DEVICE_PMI 0x00000045

// Device characteristics.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_CHARACTERISTIC_PNP_DEVICE 0x00000800
#define FILE_CHARACTERISTIC_TS_DEVICE 0x00001000
#define FILE_CHARACTERISTIC_WEBDAV_DEVICE 0x00002000
#define FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL 0x00020000

// Device object flags.
#define DO_VERIFY_VOLUME 0x00000002
// DO_BUFFERED_IO and DO_DIRECT_IO choose how read and write buffers reach the driver; for control
// requests the method bits of the code decide instead. A filter device must carry the same choice
// as the device below it, or the lower driver looks for its buffer in the wrong field.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set on a new device until it is ready for requests. A driver that creates a device in its
// AddDevice routine clears the bit itself as the last step; left set, it keeps others from
// attaching to or opening the device.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Stack location Control bits.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// The three invoke bits are independent and select the outcomes for which the stored completion
// routine runs; together they make 0x20 | 0x40 | 0x80 = 0xE0. With none of them set the routine is
// not called.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Stack location Flags bits.
#define SL_FORCE_ACCESS_CHECK 0x01
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_STOP_ON_SYMLINK 0x08
#define SL_CASE_SENSITIVE 0x80
// Reuses the bit of SL_FORCE_ACCESS_CHECK. The location's Flags byte is read according to its
// major function, so 0x01 means one thing in a create and another in a lock request.
#define SL_KEY_SPECIFIED 0x01
#define SL_OVERRIDE_VERIFY_VOLUME 0x02
#define SL_WRITE_THROUGH 0x04
#define SL_FT_SEQUENTIAL_WRITE 0x08

// IRP Flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Shares its bit with IRP_PAGING_IO, so a test of 0x02 needs the kind of request to be known
// first.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
// The same bit as IRP_INPUT_OPERATION; it carries this meaning together with IRP_PAGING_IO.
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800
#define IRP_OB_QUERY_NAME 0x00001000
#define IRP_HOLD_DEVICE_QUEUE 0x00002000

// IRP AllocationFlags.
#define IRP_QUOTA_CHARGED 0x01
#define IRP_ALLOCATED_MUST_SUCCEED 0x02
#define IRP_ALLOCATED_FIXED_SIZE 0x04
#define IRP_LOOKASIDE_ALLOCATION 0x08

// File object Flags.
#define FO_FILE_OPEN 0x00000001
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_WRITE_THROUGH 0x00000010
#define FO_SEQUENTIAL_ONLY 0x00000020
#define FO_CACHE_SUPPORTED 0x00000040
#define FO_NAMED_PIPE 0x00000080
#define FO_STREAM_FILE 0x00000100
#define FO_MAILSLOT 0x00000200
#define FO_GENERATE_AUDIT_ON_CLOSE 0x00000400
// An alias, not a bit of its own: setting or clearing it changes FO_GENERATE_AUDIT_ON_CLOSE as
// well.
#define FO_QUEUE_IRP_TO_THREAD FO_GENERATE_AUDIT_ON_CLOSE
#define FO_DIRECT_DEVICE_OPEN 0x00000800
#define FO_FILE_MODIFIED 0x00001000
#define FO_FILE_SIZE_CHANGED 0x00002000
#define FO_CLEANUP_COMPLETE 0x00004000
#define FO_TEMPORARY_FILE 0x00008000
#define FO_DELETE_ON_CLOSE 0x00010000
#define FO_OPENED_CASE_SENSITIVE 0x00020000
#define FO_HANDLE_CREATED 0x00040000
#define FO_FILE_FAST_IO_READ 0x00080000
#define FO_RANDOM_ACCESS 0x00100000
#define FO_FILE_OPEN_CANCELLED 0x00200000
#define FO_VOLUME_OPEN 0x00400000

// Driver object Flags.
#define DRVO_UNLOAD_INVOKED 0x00000001
#define DRVO_LEGACY_DRIVER 0x00000002
#define DRVO_BUILTIN_DRIVER 0x00000004

// WDM version numbers (IoIsWdmVersionAvailable).
#define WDM_MAJORVERSION 0x06
#define WDM_MINORVERSION 0x00

// ---------------------------------------------------------------------------------------------
// Routine types

typedef enum _IO_ALLOCATION_ACTION {
    // Values start at 1, so a zero return from a DRIVER_CONTROL routine is none of the listed
    // actions.
    KeepObject = 1,
    DeallocateObject = 2,
    DeallocateObjectKeepRegisters = 3
} IO_ALLOCATION_ACTION, *PIO_ALLOCATION_ACTION;

// These typedefs name function types, with the pointer types beside them. A driver can declare its
// routine through the type, as in "DRIVER_UNLOAD MyUnload;", and the compiler then checks the
// definition against the signature.
typedef NTSTATUS DRIVER_INITIALIZE(_In_ struct _DRIVER_OBJECT* DriverObject, _In_ PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_STARTIO(_Inout_ struct _DEVICE_OBJECT* DeviceObject, _Inout_ struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef void DRIVER_UNLOAD(_In_ struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_ADD_DEVICE(_In_ struct _DRIVER_OBJECT* DriverObject,
                                   _In_ struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
// A dispatch routine completes the IRP, passes it down, or keeps it and returns STATUS_PENDING. In
// the last case it calls IoMarkIrpPending before another thread can get at the IRP, since the IRP
// may be completed and freed at once afterwards. After completing it or passing it down, the
// routine must not read the IRP again unless it has arranged to get it back.
typedef NTSTATUS DRIVER_DISPATCH(_In_ struct _DEVICE_OBJECT* DeviceObject, _Inout_ struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_RAISED;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef void DRIVER_CANCEL(_Inout_ struct _DEVICE_OBJECT* DeviceObject, _Inout_ struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// The returned action tells the caller whether the adapter or controller stays allocated after the
// routine. DeallocateObjectKeepRegisters gives up the adapter but keeps the map registers, which
// the driver must free later.
typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(_In_ struct _DEVICE_OBJECT* DeviceObject, _Inout_ struct _IRP* Irp,
                                            _In_ PVOID MapRegisterBase, _In_ PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;
// Completion routine: DeviceObject is the device of the location above the one that completed
// (NULL at the top of an IRP the caller allocated without a location of its own).
typedef NTSTATUS IO_COMPLETION_ROUTINE(_In_ struct _DEVICE_OBJECT* DeviceObject, _In_ struct _IRP* Irp,
                                       _In_opt_ PVOID Context);
// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this driver, which then owns
// the IRP again and must complete, reuse or free it. Another return value lets completion go on to
// the location above.
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef void IO_APC_ROUTINE(_In_ PVOID ApcContext, _In_ PIO_STATUS_BLOCK IoStatusBlock, _In_ ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;
typedef void IO_WORKITEM_ROUTINE(_In_ struct _DEVICE_OBJECT* DeviceObject, _In_opt_ PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
// Receives the work item itself, so the routine can free it without having it passed in Context.
typedef void IO_WORKITEM_ROUTINE_EX(_In_ PVOID IoObject, _In_opt_ PVOID Context, _In_ PIO_WORKITEM IoWorkItem);
typedef IO_WORKITEM_ROUTINE_EX* PIO_WORKITEM_ROUTINE_EX;

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue = 0,
    DelayedWorkQueue = 1,
    HyperCriticalWorkQueue = 2,
    // One past the last queue: a bound for checks and arrays, not a queue to pass to
    // IoQueueWorkItem.
    MaximumWorkQueue = 3
} WORK_QUEUE_TYPE;

// ---------------------------------------------------------------------------------------------
// Device queues (the kernel's device-queue records, embedded in device objects and IRPs)

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY, *PRKDEVICE_QUEUE_ENTRY;
static_assert(sizeof(KDEVICE_QUEUE_ENTRY) == 0x18, "KDEVICE_QUEUE_ENTRY");

// Serializes requests for one device. Inserting while Busy is FALSE sets Busy and does not queue
// the entry, so the caller must start that request itself; inserting while Busy is TRUE queues it.
// Removing from an empty queue clears Busy.
typedef struct _KDEVICE_QUEUE {
    SHORT Type;
    SHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    union {
        BOOLEAN Busy;
        // On this layout Busy occupies the low byte, the same bits as Reserved, and Hint holds the
        // upper 56 bits. Storing a whole 64-bit value here would overwrite Busy along with Hint.
        struct
        {
            LONG64 Reserved : 8;
            LONG64 Hint : 56;
        };
    };
} KDEVICE_QUEUE, *PKDEVICE_QUEUE, *PRKDEVICE_QUEUE;
static_assert(sizeof(KDEVICE_QUEUE) == 0x28, "KDEVICE_QUEUE");

typedef struct _WAIT_CONTEXT_BLOCK {
    // Both views take 0x18 bytes: a list entry of 0x10, a ULONG, and flags filling another 32 bits
    // (1 + 1 + 1 + 9 + 20). The block waits either as a device-queue entry or as a DMA wait entry,
    // and the two list links lie on the same memory.
    union {
        KDEVICE_QUEUE_ENTRY WaitQueueEntry;
        struct
        {
            LIST_ENTRY DmaWaitEntry;
            ULONG NumberOfChannels;
            ULONG SyncCallback : 1;
            ULONG DmaContext : 1;
            ULONG ZeroMapRegisters : 1;
            ULONG Reserved : 9;
            ULONG NumberOfRemapPages : 20;
        };
    };
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;
static_assert(sizeof(WAIT_CONTEXT_BLOCK) == 0x48, "WAIT_CONTEXT_BLOCK");

// ---------------------------------------------------------------------------------------------
// Driver, device and file objects

typedef struct _VPB {
    SHORT Type;
    SHORT Size;
    USHORT Flags;
    USHORT VolumeLabelLength; // bytes
    struct _DEVICE_OBJECT* DeviceObject;
    struct _DEVICE_OBJECT* RealDevice;
    ULONG SerialNumber;
    ULONG ReferenceCount;
    // Room for 32 characters, or 64 bytes. VolumeLabelLength counts bytes, so a five-character
    // label has length 10; use that length rather than look for a terminator.
    WCHAR VolumeLabel[32];
} VPB, *PVPB;
static_assert(sizeof(VPB) == 0x60, "VPB");

// The public head of a device object's extension; the rest is the I/O manager's own.
typedef struct _DEVOBJ_EXTENSION {
    SHORT Type;
    USHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct DECLSPEC_ALIGN(16) _DEVICE_OBJECT {
    SHORT Type; // IO_TYPE_DEVICE
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // A driver that deletes its devices in a loop must read this link before IoDeleteDevice,
    // because the record holding it may be gone afterwards.
    struct _DEVICE_OBJECT* NextDevice; // next device of the same driver
    // Points upward, and is NULL at the top of the stack. The device below is not reachable from a
    // field shown in this record, so a driver keeps the pointer that the attach call returned,
    // usually in its device extension.
    struct _DEVICE_OBJECT* AttachedDevice; // the device attached on top of this one
    struct _IRP* CurrentIrp;
    PIO_TIMER Timer;
    ULONG Flags;           // DO_*
    ULONG Characteristics; // FILE_* characteristics
    PVPB Vpb;
    // The driver's own data, allocated along with the device in the size given to IoCreateDevice.
    // It goes away with the device, so locks, queues and timers kept in it must be idle before
    // IoDeleteDevice.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // When one device is attached to another, its count becomes the lower one's plus one. A stack
    // of three drivers whose bottom device has 1 thus has 3 at the top, and an IRP sent to the top
    // needs three locations.
    CCHAR StackSize; // stack locations an IRP needs to reach this device and all below it
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    // Kept as a mask, the alignment minus one: 3 asks for four-byte alignment, and an address fits
    // when address & 3 is zero.
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;
// The fields end at 0x148, and the 16-byte alignment rounds the size up to 0x150. Removing
// DECLSPEC_ALIGN(16) or adding another pointer-sized pair of fields would break this check.
static_assert(sizeof(DEVICE_OBJECT) == 0x150, "DEVICE_OBJECT");
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 0x40 && offsetof(DEVICE_OBJECT, StackSize) == 0x4c,
              "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, Dpc) == 0xc8 && offsetof(DEVICE_OBJECT, DeviceObjectExtension) == 0x138,
              "DEVICE_OBJECT layout");

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    // Set by a Plug and Play driver in its initialization routine. It is called for a physical
    // device the driver is to serve, and there the driver creates its own device and attaches it
    // to the stack.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;
static_assert(sizeof(DRIVER_EXTENSION) == 0x28, "DRIVER_EXTENSION");

typedef struct _DRIVER_OBJECT {
    SHORT Type; // IO_TYPE_DRIVER
    SHORT Size;
    PDEVICE_OBJECT DeviceObject; // the driver's devices, linked through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName; // "\Driver\<service>"
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    // NULL unless the driver sets it, and a driver without an unload routine stays loaded. By the
    // time the routine returns, the driver's devices, links and queued work must be gone, because
    // its code is about to leave memory.
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the IRP_MJ_ code of the stack location: IofCallDriver on a read calls
    // MajorFunction[0x03]. The driver's initialization routine fills in the entries it handles.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;
// The table starts at 0x70 and holds 28 pointers of 8 bytes, 0xe0 in total, which ends the record
// at 0x150. Raising IRP_MJ_MAXIMUM_FUNCTION would therefore fail here as well as in the count
// check.
static_assert(sizeof(DRIVER_OBJECT) == 0x150, "DRIVER_OBJECT");
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 0x30 && offsetof(DRIVER_OBJECT, MajorFunction) == 0x70,
              "DRIVER_OBJECT layout");
static_assert(RTL_NUMBER_OF(((DRIVER_OBJECT*)0)->MajorFunction) == 28, "28 major functions");

typedef struct _FILE_OBJECT {
    SHORT Type; // IO_TYPE_FILE
    SHORT Size;
    PDEVICE_OBJECT DeviceObject; // the device that was opened
    PVPB Vpb;
    // Two devices in one stack see the same file object, so a filter must not store its own
    // pointer here when a driver below uses the field.
    PVOID FsContext;  // the driver's per-open context
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    // The eight BOOLEANs from here to SharedDelete fill 0x48 to 0x4f exactly, which puts Flags at
    // 0x50 and FileName at 0x58. Adding or removing one shifts the fields that follow.
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags; // FO_*
    UNICODE_STRING FileName; // the part of the opened name after the device's own
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PIO_COMPLETION_CONTEXT CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
} FILE_OBJECT, *PFILE_OBJECT;
static_assert(sizeof(FILE_OBJECT) == 0xd8, "FILE_OBJECT");
static_assert(offsetof(FILE_OBJECT, FsContext) == 0x18 && offsetof(FILE_OBJECT, FileName) == 0x58,
              "FILE_OBJECT layout");

// ---------------------------------------------------------------------------------------------
// Plug and Play records carried by stack locations

typedef struct _DEVICE_CAPABILITIES {
    // The sender of IRP_MN_QUERY_CAPABILITIES sets Size and Version before sending it, and a
    // driver checks them before it writes into the record.
    USHORT Size; // sizeof(DEVICE_CAPABILITIES)
    USHORT Version; // 1
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Pads the flags to 32 bits: 23 single bits come before it, and 23 + 9 = 32. A new flag must
    // be taken out of this count, or the fields behind it move.
    ULONG Reserved : 9;
    // The sender presets Address and UINumber to 0xFFFFFFFF, so a value left that way says that no
    // driver supplied one.
    ULONG Address;
    ULONG UINumber;
    // Holds, for a system power state, the most powered device state the device can keep in it.
    // Seven entries of 4 bytes follow offset 16, which is why SystemWake is checked at 16 + 28 =
    // 44.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM]; // indexed by SYSTEM_POWER_STATE
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16 && offsetof(DEVICE_CAPABILITIES, SystemWake) == 44,
              "DEVICE_CAPABILITIES layout");

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4,
    SingleBusRelations = 5,
    TransportRelations = 6
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

// A variable-length record whose Objects array is declared with one entry. For Count = 3 it needs
// offsetof(DEVICE_RELATIONS, Objects) + 3 * 8 = 8 + 24 = 32 bytes. The driver that adds a device
// takes a reference on it; the receiver drops the references and frees the list.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

// The answer to IRP_MN_QUERY_ID is a wide string in paged pool that the receiver frees. Hardware
// and compatible IDs are lists of strings ended by an additional null character, while the device
// and instance IDs are single strings.
typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging = 1,
    DeviceUsageTypeHibernation = 2,
    DeviceUsageTypeDumpFile = 3,
    DeviceUsageTypeBoot = 4,
    DeviceUsageTypePostDisplay = 5
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef void INTERFACE_REFERENCE(_In_ PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef void INTERFACE_DEREFERENCE(_In_ PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// The common head of an interface one driver hands to another. A larger interface begins with
// these fields and adds its function pointers behind them, with Size giving the full length. The
// provider takes a reference before returning it, and the user calls InterfaceDereference(Context)
// when finished.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
static_assert(sizeof(INTERFACE) == 32, "INTERFACE");

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// ---------------------------------------------------------------------------------------------
// IRPs and their stack locations

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;   // SL_* flags of the request
    UCHAR Control; // SL_PENDING_RETURNED and the SL_INVOKE_ON_* bits of CompletionRoutine
    union {
        struct
        {
            // Options packs two values: the create disposition in the top 8 bits and the create
            // options in the low 24. With 0x01000040 the disposition is 1 and the options are
            // 0x40.
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            // The forced alignment puts FileAttributes at 0x18 of the stack location instead of
            // 0x14. ShareAccess follows directly at 0x1a, and EaLength is pushed to 0x20 in the
            // same way.
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct
        {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Read;
        // Laid out exactly as Read, with Length at 8, Key at 0x10 and ByteOffset at 0x18 of the
        // location. Code that handles both requests through one view relies on this, so the two
        // must change together.
        struct
        {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct
        {
            // With the alignment the four fields fall at 8, 0x10, 0x18 and 0x20. Without it the
            // three ULONGs would pack into 12 bytes and the IoControlCode check below would fail.
            // For METHOD_BUFFERED these lengths count bytes of the shared system buffer, and a
            // driver must check them before touching it.
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct
        {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct
        {
            // Points at the sender's record. A function driver that wants to change what the bus
            // driver reported passes the IRP down first and edits the record on the way back.
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct
        {
            PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
        } FilterResourceRequirements;
        struct
        {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG POINTER_ALIGNMENT Length;
        } ReadWriteConfig;
        struct
        {
            BOOLEAN Lock;
        } SetLock;
        struct
        {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct
        {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct
        {
            // A bus driver answers BusRelations with its child devices. When IoStatus.Information
            // already holds a list from a driver above, a new list must take over the old entries
            // before the old one is freed.
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct
        {
            // TRUE when the special file is being placed on the device, FALSE when it is being
            // taken away. A driver keeps a count from the two, since several such files may be
            // present.
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct
        {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct
        {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct
        {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            // Type tells which member of the State union is valid, a system state or a device
            // state, so it must be tested before State is read.
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct
        {
            // Both lists describe the same resources in the same order, first as the bus sees them
            // and then as the processor does. A driver maps registers and connects interrupts from
            // the translated list; for a device without resources the pointers may be NULL.
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct
        {
            // Holds the device object the request is meant for. A driver that finds another device
            // here passes the IRP down unchanged, even when it recognizes the minor code.
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        // An untyped view of the union's full 0x20 bytes, four pointers, for requests that have no
        // structure of their own.
        struct
        {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject; // the device this location was sent to
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine; // set by the driver above, for this location's result
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
// The four code bytes are padded to 8, the parameter union takes 0x20 and the last four pointers
// take another 0x20: 8 + 0x20 + 0x20 = 0x48. IoSizeOfIrp and the steps between locations depend on
// this size.
static_assert(sizeof(IO_STACK_LOCATION) == 0x48, "IO_STACK_LOCATION");
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8 && offsetof(IO_STACK_LOCATION, DeviceObject) == 0x28,
              "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18 &&
                  offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 0x18,
              "IO_STACK_LOCATION parameters");

typedef struct DECLSPEC_ALIGN(16) _IRP {
    SHORT Type; // IO_TYPE_IRP
    USHORT Size; // IoSizeOfIrp(StackCount)
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PMDL MdlAddress;
    ULONG Flags; // IRP_*
    // One pointer-sized slot with three uses. Storing a buffer pointer destroys an IrpCount or
    // MasterIrp kept there, so the request kind decides which member may be read.
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Filled in by the driver that completes the IRP, before it calls IoCompleteRequest. For
    // buffered output, Information is the number of bytes copied back, so it must not exceed the
    // output length.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // During completion this reflects SL_PENDING_RETURNED of the location just finished. A
    // completion routine that lets completion go on must call IoMarkIrpPending when it is TRUE, so
    // that the pending state reaches the location above.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Going down lowers the number. With StackCount 3 it starts at 4 and becomes 3, 2 and 1 as
    // three drivers are called in turn.
    CHAR CurrentLocation; // 1..StackCount while in a driver; StackCount + 1 before the first call
    // A driver that puts an IRP on a queue tests this after it has set its cancel routine. A
    // cancellation that came earlier found no routine to call, and without the test the IRP would
    // stay queued.
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct
        {
            union {
                PIO_APC_ROUTINE UserApcRoutine;
                PVOID IssuingProcess;
            };
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine; // exchanged atomically (IoSetCancelRoutine)
    PVOID UserBuffer;
    union {
        struct
        {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct
                {
                    // DeviceQueueEntry lies on the first 0x18 of these 0x20 bytes. Putting the IRP
                    // on a device queue therefore overwrites DriverContext[0] to DriverContext[2].
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct
            {
                LIST_ENTRY ListEntry; // free for the driver that currently owns the IRP
                union {
                    // Must point at the location numbered by CurrentLocation. PacketType shares
                    // this memory, so writing it makes the stack location helpers unusable for the
                    // IRP.
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // Covers 11 * 8 = 0x58 bytes from the start of Tail and so lies over the whole Overlay.
        // Its use has to wait until drivers are done with the queue links, thread and stack
        // pointer there.
        ULONG64 Apc[11];
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;
// The size is also the offset of the first stack location. An IRP with three locations takes 0xd0
// + 3 * 0x48 = 0x1a8 bytes.
static_assert(sizeof(IRP) == 0xd0, "IRP");
static_assert(offsetof(IRP, IoStatus) == 0x30 && offsetof(IRP, CancelRoutine) == 0x68, "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 0x98 && offsetof(IRP, Tail.Overlay.ListEntry) == 0xa8 &&
                  offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0xb8,
              "IRP tail layout");

// Bytes of an IRP with StackSize stack locations (they follow the IRP record).
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

// Stops the machine: an IRP ran out of stack locations. Never returns.
DECLSPEC_NORETURN NTKERNELAPI void IopReportIrpStackUnderflow(_In_ PIRP Irp);

// Meant for a driver that has been handed the IRP. Before the first IoCallDriver the pointer
// stands one past the last location, and a sender fills in the next location instead.
FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(_In_ PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}

// Computes the address without moving the IRP or checking for room. CurrentLocation must be above
// 1: at 1 the address below the first location falls inside the IRP record itself, and a write
// there would damage it.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(_In_ PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Makes the next location the current one, as if the IRP had been passed down to the caller.
FORCEINLINE void IoSetNextIrpStackLocation(_Inout_ PIRP Irp)
{
    // Tested before the step down: from 2 the move to 1 is still good, while at 1 there is no
    // lower location. The report call does not return, which is why no else is needed.
    if (Irp->CurrentLocation <= 1)
        IopReportIrpStackUnderflow(Irp);
    // The number and the pointer move together. Later checks use the number and accesses use the
    // pointer, so changing just one would let a bad access pass the check.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// Passes the caller's own location on to the next driver unchanged (no completion routine).
FORCEINLINE void IoSkipCurrentIrpStackLocation(_Inout_ PIRP Irp)
{
    // Undoes in advance the step down that IofCallDriver makes: from 2 this gives 3, the call
    // returns it to 2, and the next driver sees the same location. Do not set a completion routine
    // or mark the IRP pending afterwards. IoSetCompletionRoutine would then write into the
    // caller's own location and replace the routine of the driver above.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// Copies the caller's location into the next one, without its completion routine.
FORCEINLINE void IoCopyCurrentIrpStackLocationToNext(_Inout_ PIRP Irp)
{
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
    // Copies the bytes before CompletionRoutine, offsets 0 to 0x37: the codes, flags, parameters,
    // device and file object. CompletionRoutine and Context stay behind, because they belong to
    // the driver above and would otherwise be called a second time for this IRP.
    RtlCopyMemory(nextIrpSp, irpSp, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // The copy brought the caller's Control byte along. Its invoke bits must be cleared, or
    // completion would call whatever pointer the next location happens to hold; the pending bit
    // likewise describes the caller and not the next driver.
    nextIrpSp->Control = 0;
}

// Sets the routine the next driver's completion of this IRP calls back into.
FORCEINLINE void IoSetCompletionRoutine(_In_ PIRP Irp, _In_opt_ PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        _In_opt_ PVOID Context, _In_ BOOLEAN InvokeOnSuccess,
                                        _In_ BOOLEAN InvokeOnError, _In_ BOOLEAN InvokeOnCancel)
{
    // The routine is stored in the next driver's location although it belongs to the caller. Call
    // this after IoCopyCurrentIrpStackLocationToNext, which clears Control, and before
    // IoCallDriver, which makes the location current.
    PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
    irpSp->CompletionRoutine = CompletionRoutine;
    irpSp->Context = Context;
    // Starts from zero so that earlier bits do not survive. Success and cancel without error give
    // 0x40 | 0x20 = 0x60; three FALSE arguments leave 0 and the routine is not called, even though
    // its pointer is stored.
    irpSp->Control = 0;
    if (InvokeOnSuccess)
        irpSp->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        irpSp->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        irpSp->Control |= SL_INVOKE_ON_CANCEL;
}

// Records in the caller's location that its dispatch routine returns STATUS_PENDING.
FORCEINLINE void IoMarkIrpPending(_Inout_ PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

// Atomically replaces the IRP's cancel routine; returns the previous one.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(_Inout_ PIRP Irp, _In_opt_ PDRIVER_CANCEL CancelRoutine)
{
    // The exchange settles who owns the IRP when a driver and a cancellation race. A driver taking
    // an IRP off its queue passes NULL: if it gets its routine back, cancellation can no longer
    // call it and the driver may finish the IRP. If it gets NULL although it had set a routine,
    // that routine is running or about to run and will complete the IRP.
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}

// Just STATUS_NO_MEDIA_IN_DEVICE gives TRUE here; other codes, success included, give FALSE.
FORCEINLINE BOOLEAN IoIsErrorUserInduced(_In_ NTSTATUS Status)
{
    return (BOOLEAN)(Status == STATUS_NO_MEDIA_IN_DEVICE);
}

// IRPs.
NTKERNELAPI PIRP IoAllocateIrp(_In_ CCHAR StackSize, _In_ BOOLEAN ChargeQuota);
// For IRPs in memory the caller provides. PacketSize is IoSizeOfIrp(StackSize), and the earlier
// contents are lost. An IRP from IoAllocateIrp is already initialized and is reset with IoReuseIrp
// instead.
NTKERNELAPI void IoInitializeIrp(_Out_writes_bytes_(PacketSize) PIRP Irp, _In_ USHORT PacketSize, _In_ CCHAR StackSize);
// For an IRP the caller allocated and owns again, typically after its completion routine returned
// STATUS_MORE_PROCESSING_REQUIRED. Freeing one that a lower driver still holds leaves that driver
// with a dead pointer.
NTKERNELAPI void IoFreeIrp(_In_ PIRP Irp);
// Resets an IRP the caller allocated for another trip, with IoStatus.Status = Status.
NTKERNELAPI void IoReuseIrp(_Inout_ PIRP Irp, _In_ NTSTATUS Status);
// Moves the IRP to its next location, sets the location's device and calls that device's
// driver for the location's major function. Any IRQL up to DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS IofCallDriver(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
#define IoCallDriver(a, b) IofCallDriver(a, b)
// Completes the IRP: runs the completion routines of the locations above the current one.
NTKERNELAPI void IofCompleteRequest(_In_ PIRP Irp, _In_ CCHAR PriorityBoost);
// Set IoStatus and clear the cancel routine before this call. The IRP may already be freed when it
// returns, so values needed later, such as the status to return, must be saved first.
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
// As IoSetCompletionRoutine, and keeps DeviceObject's driver loaded until the routine has run.
NTKERNELAPI NTSTATUS IoSetCompletionRoutineEx(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp,
                                              _In_ PIO_COMPLETION_ROUTINE CompletionRoutine, _In_opt_ PVOID Context,
                                              _In_ BOOLEAN InvokeOnSuccess, _In_ BOOLEAN InvokeOnError,
                                              _In_ BOOLEAN InvokeOnCancel);

// IRPs the I/O manager finishes itself: at the top it copies buffered output back, sets the
// status block, signals the event and frees the IRP.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(_In_ ULONG IoControlCode, _In_ PDEVICE_OBJECT DeviceObject,
                                               _In_reads_bytes_opt_(InputBufferLength) PVOID InputBuffer,
                                               _In_ ULONG InputBufferLength,
                                               _Out_writes_bytes_opt_(OutputBufferLength) PVOID OutputBuffer,
                                               _In_ ULONG OutputBufferLength, _In_ BOOLEAN InternalDeviceIoControl,
                                               _In_opt_ PKEVENT Event, _Out_ PIO_STATUS_BLOCK IoStatusBlock);
// The caller sends the IRP with IoCallDriver and waits on Event if that returns STATUS_PENDING.
// Event and IoStatusBlock often live on the caller's stack, so the function must not return before
// the IRP is finished.
NTKERNELAPI PIRP IoBuildSynchronousFsdRequest(_In_ ULONG MajorFunction, _In_ PDEVICE_OBJECT DeviceObject,
                                              _Inout_opt_ PVOID Buffer, _In_opt_ ULONG Length,
                                              _In_opt_ PLARGE_INTEGER StartingOffset, _In_ PKEVENT Event,
                                              _Out_ PIO_STATUS_BLOCK IoStatusBlock);
// Takes no event, so a caller that needs to know when the request ends sets a completion routine.
// IoStatusBlock, when given, must stay valid until then.
NTKERNELAPI PIRP IoBuildAsynchronousFsdRequest(_In_ ULONG MajorFunction, _In_ PDEVICE_OBJECT DeviceObject,
                                               _Inout_opt_ PVOID Buffer, _In_opt_ ULONG Length,
                                               _In_opt_ PLARGE_INTEGER StartingOffset,
                                               _In_opt_ PIO_STATUS_BLOCK IoStatusBlock);

// Cancellation. The cancel spin lock is one global lock; a cancel routine is called with it held
// and must release it (IoReleaseCancelSpinLock(Irp->CancelIrql)).
NTKERNELAPI void IoAcquireCancelSpinLock(_Out_ PKIRQL Irql);
// Irql must be the value from the matching acquire, or Irp->CancelIrql inside a cancel routine;
// another value would leave the processor at the wrong level.
NTKERNELAPI void IoReleaseCancelSpinLock(_In_ KIRQL Irql);
// Sets Irp->Cancel and calls the IRP's cancel routine if it has one; returns whether it did.
NTKERNELAPI BOOLEAN IoCancelIrp(_In_ PIRP Irp);

// Driver objects.
NTKERNELAPI NTSTATUS IoAllocateDriverObjectExtension(_In_ PDRIVER_OBJECT DriverObject, _In_ PVOID ClientIdentificationAddress,
                                                     _In_ ULONG DriverObjectExtensionSize,
                                                     _Outptr_ PVOID* DriverObjectExtension);
// Looks the block up by the address given when it was allocated, so both calls must use the same
// one, usually that of a static in the driver. Returns NULL when there is no block for that
// address.
NTKERNELAPI PVOID IoGetDriverObjectExtension(_In_ PDRIVER_OBJECT DriverObject, _In_ PVOID ClientIdentificationAddress);

// Device objects.
NTKERNELAPI NTSTATUS IoCreateDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ ULONG DeviceExtensionSize,
                                    _In_opt_ PUNICODE_STRING DeviceName, _In_ DEVICE_TYPE DeviceType,
                                    _In_ ULONG DeviceCharacteristics, _In_ BOOLEAN Exclusive,
                                    _Outptr_ PDEVICE_OBJECT* DeviceObject);
// Detach the device from its stack first. The device extension goes with the object, so nothing
// may still be using memory in it, a remove lock included.
NTKERNELAPI void IoDeleteDevice(_In_ PDEVICE_OBJECT DeviceObject);
// Attaches SourceDevice on top of TargetDevice's stack; returns the device it now sits on.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(_In_ PDEVICE_OBJECT SourceDevice, _In_ PDEVICE_OBJECT TargetDevice);
// Stores the lower device through the pointer before the new device can receive requests. With the
// plain form an IRP can arrive before the caller has saved the returned pointer, and the dispatch
// routine would find no device to pass it to.
NTKERNELAPI NTSTATUS IoAttachDeviceToDeviceStackSafe(_In_ PDEVICE_OBJECT SourceDevice, _In_ PDEVICE_OBJECT TargetDevice,
                                                     _Outptr_ PDEVICE_OBJECT* AttachedToDeviceObject);
// TargetDevice is the lower device, the one the attach call returned, and not the caller's own.
NTKERNELAPI void IoDetachDevice(_Inout_ PDEVICE_OBJECT TargetDevice);
// Takes no reference, so the result can be relied on only while something else keeps the stack in
// place; otherwise use IoGetAttachedDeviceReference.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(_In_ PDEVICE_OBJECT DeviceObject);
// The top of DeviceObject's stack, referenced (release with ObDereferenceObject).
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(_In_ PDEVICE_OBJECT DeviceObject);
// The device DeviceObject is attached to, referenced; NULL at the bottom of the stack.
NTKERNELAPI PDEVICE_OBJECT IoGetLowerDeviceObject(_In_ PDEVICE_OBJECT DeviceObject);
// Opens a named device: a referenced file object on it and the top of its stack.
NTKERNELAPI NTSTATUS IoGetDeviceObjectPointer(_In_ PUNICODE_STRING ObjectName, _In_ ACCESS_MASK DesiredAccess,
                                              _Out_ PFILE_OBJECT* FileObject, _Out_ PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetRelatedDeviceObject(_In_ PFILE_OBJECT FileObject);

// Symbolic links in the object namespace ("\DosDevices\COM3" -> "\Device\Serial2").
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(_In_ PUNICODE_STRING SymbolicLinkName, _In_ PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoCreateUnprotectedSymbolicLink(_In_ PUNICODE_STRING SymbolicLinkName,
                                                     _In_ PUNICODE_STRING DeviceName);
// A link is separate from the device it names and stays after IoDeleteDevice, so the driver
// deletes it itself. Left behind, it makes a later IoCreateSymbolicLink with the same name fail.
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(_In_ PUNICODE_STRING SymbolicLinkName);

// Named events: create, or open when the name exists. Returns the event and a kernel handle to
// it (close with ZwClose); NULL on failure.
NTKERNELAPI PKEVENT IoCreateNotificationEvent(_In_ PUNICODE_STRING EventName, _Out_ PHANDLE EventHandle);
// Setting this event releases one waiter and resets it, while a notification event stays signaled
// until it is reset.
NTKERNELAPI PKEVENT IoCreateSynchronizationEvent(_In_ PUNICODE_STRING EventName, _Out_ PHANDLE EventHandle);

// Remove locks: keep a device from being removed while requests are in its driver.
typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    // An idle lock stands at 1. One request in progress and the remove handler's own hold make 3;
    // IoReleaseRemoveLockAndWait drops two of them, and the release by the request takes it to 0
    // and sets RemoveEvent.
    LONG IoCount; // holds plus one until removal starts
    KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;
typedef struct _IO_REMOVE_LOCK {
    IO_REMOVE_LOCK_COMMON_BLOCK Common;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;
static_assert(sizeof(IO_REMOVE_LOCK) == 32, "IO_REMOVE_LOCK");

NTKERNELAPI void IoInitializeRemoveLockEx(_Out_ PIO_REMOVE_LOCK Lock, _In_ ULONG AllocateTag, _In_ ULONG MaxLockedMinutes,
                                          _In_ ULONG HighWatermark, _In_ ULONG RemlockSize);
// STATUS_SUCCESS, or STATUS_DELETE_PENDING once IoReleaseRemoveLockAndWait has begun.
NTKERNELAPI NTSTATUS IoAcquireRemoveLockEx(_Inout_ PIO_REMOVE_LOCK RemoveLock, _In_opt_ PVOID Tag, _In_ PCSTR File,
                                           _In_ ULONG Line, _In_ ULONG RemlockSize);
// Tag must be the one given to the matching acquire. Release just once for a successful acquire,
// and not after a failed one, or the count reaches zero while a request is still in the driver.
NTKERNELAPI void IoReleaseRemoveLockEx(_Inout_ PIO_REMOVE_LOCK RemoveLock, _In_opt_ PVOID Tag, _In_ ULONG RemlockSize);
// Marks the lock removed, drops the caller's hold and waits until every other hold is gone.
// PASSIVE_LEVEL.
NTKERNELAPI void IoReleaseRemoveLockAndWaitEx(_Inout_ PIO_REMOVE_LOCK RemoveLock, _In_opt_ PVOID Tag,
                                              _In_ ULONG RemlockSize);
#define IoInitializeRemoveLock(Lock, Tag, Maxmin, HighWater) \
    IoInitializeRemoveLockEx(Lock, Tag, Maxmin, HighWater, sizeof(IO_REMOVE_LOCK))
// On a failure status the caller does not hold the lock; it completes the IRP with that status and
// leaves the device alone.
#define IoAcquireRemoveLock(RemoveLock, Tag) \
    IoAcquireRemoveLockEx(RemoveLock, Tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) IoReleaseRemoveLockEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))
// The remove handler acquires the lock, passes the remove request down, and then calls this before
// IoDetachDevice and IoDeleteDevice. Doing it later would let requests run on a device whose
// extension, and often the lock itself, has been freed.
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
    IoReleaseRemoveLockAndWaitEx(RemoveLock, Tag, sizeof(IO_REMOVE_LOCK))

// Work items: a routine run at PASSIVE_LEVEL on a system worker thread. The device (or driver)
// stays referenced while the item is queued or running.
NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(_In_ PDEVICE_OBJECT DeviceObject);
// Must not be called while the item is queued. The work routine may free its own item, provided it
// does not use it afterwards.
NTKERNELAPI void IoFreeWorkItem(_In_ PIO_WORKITEM IoWorkItem);
// An item can be queued once at a time: it may be queued again after its routine has started, not
// before. Context must stay valid until the routine has used it.
NTKERNELAPI void IoQueueWorkItem(_Inout_ PIO_WORKITEM IoWorkItem, _In_ PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 _In_ WORK_QUEUE_TYPE QueueType, _In_opt_ PVOID Context);
NTKERNELAPI void IoQueueWorkItemEx(_Inout_ PIO_WORKITEM IoWorkItem, _In_ PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                                   _In_ WORK_QUEUE_TYPE QueueType, _In_opt_ PVOID Context);
// For work items embedded in the caller's memory.
NTKERNELAPI ULONG IoSizeofWorkItem(void);
// The memory must be nonpaged and at least IoSizeofWorkItem() bytes; the record is opaque, so
// sizeof cannot supply that number.
NTKERNELAPI void IoInitializeWorkItem(_In_ PVOID IoObject, _Out_ PIO_WORKITEM IoWorkItem);
// Pairs with IoInitializeWorkItem and comes before the memory is freed; IoFreeWorkItem is for
// items from IoAllocateWorkItem.
NTKERNELAPI void IoUninitializeWorkItem(_Inout_ PIO_WORKITEM IoWorkItem);

// MDLs. With Irp, the MDL becomes the IRP's MdlAddress (or is appended to its chain when
// SecondaryBuffer is TRUE).
NTKERNELAPI PMDL IoAllocateMdl(_In_opt_ PVOID VirtualAddress, _In_ ULONG Length, _In_ BOOLEAN SecondaryBuffer,
                               _In_ BOOLEAN ChargeQuota, _Inout_opt_ PIRP Irp);
// Frees the description and not the buffer. Pages locked through the MDL must be unlocked first.
NTKERNELAPI void IoFreeMdl(_In_ PMDL Mdl);
// Describes Length bytes at VirtualAddress inside SourceMdl's buffer in TargetMdl (0: to the end).
NTKERNELAPI void IoBuildPartialMdl(_In_ PMDL SourceMdl, _Inout_ PMDL TargetMdl, _In_ PVOID VirtualAddress,
                                   _In_ ULONG Length);

// TRUE when the machine's WDM version is at least Major.Minor.
NTKERNELAPI BOOLEAN IoIsWdmVersionAvailable(_In_ UCHAR MajorVersion, _In_ UCHAR MinorVersion);

// ---------------------------------------------------------------------------------------------
// Plug and Play services (implemented by the PnP manager)

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyBootConfiguration = 0x3,
    DevicePropertyBootConfigurationTranslated = 0x4,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
    DevicePropertyLocationInformation = 0xa,
    DevicePropertyPhysicalDeviceObjectName = 0xb,
    DevicePropertyBusTypeGuid = 0xc,
    DevicePropertyLegacyBusType = 0xd,
    DevicePropertyBusNumber = 0xe,
    DevicePropertyEnumeratorName = 0xf,
    DevicePropertyAddress = 0x10,
    DevicePropertyUINumber = 0x11,
    DevicePropertyInstallState = 0x12,
    DevicePropertyRemovalPolicy = 0x13,
    DevicePropertyResourceRequirements = 0x14,
    DevicePropertyAllocatedResources = 0x15,
    DevicePropertyContainerID = 0x16
} DEVICE_REGISTRY_PROPERTY;

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// A modifier to combine with one of the two key types: PLUGPLAY_REGKEY_DEVICE |
// PLUGPLAY_REGKEY_CURRENT_HWPROFILE is 1 | 4 = 5.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2
#define WMIREG_ACTION_REREGISTER 3
#define WMIREG_ACTION_UPDATE_GUIDS 4
#define WMIREG_ACTION_BLOCK_IRPS 5

// The size is usually found by a first call with length 0, which fails with
// STATUS_BUFFER_TOO_SMALL and stores the bytes needed in ResultLength. The value can grow in
// between, so the second call needs its status checked too.
NTKERNELAPI NTSTATUS IoGetDeviceProperty(_In_ PDEVICE_OBJECT DeviceObject, _In_ DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         _In_ ULONG BufferLength, _Out_writes_bytes_opt_(BufferLength) PVOID PropertyBuffer,
                                         _Out_ PULONG ResultLength);
// DeviceObject is the physical device, not the caller's own. The caller closes the handle with
// ZwClose.
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(_In_ PDEVICE_OBJECT DeviceObject, _In_ ULONG DevInstKeyType,
                                             _In_ ACCESS_MASK DesiredAccess, _Out_ PHANDLE DeviceRegKey);
// Registers the interface but leaves it disabled until IoSetDeviceInterfaceState is called with
// TRUE. Keep SymbolicLinkName for those calls and release its buffer with RtlFreeUnicodeString.
NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(_In_ PDEVICE_OBJECT PhysicalDeviceObject, _In_ const GUID* InterfaceClassGuid,
                                               _In_opt_ PUNICODE_STRING ReferenceString,
                                               _Out_ PUNICODE_STRING SymbolicLinkName);
// Enable the interface once the device has started, and disable it on removal so that no new opens
// arrive through it.
NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(_In_ PUNICODE_STRING SymbolicLinkName, _In_ BOOLEAN Enable);
// Registering makes the device a target for IRP_MJ_SYSTEM_CONTROL requests, so its dispatch
// routine must be ready first. Deregister before the device is deleted.
NTKERNELAPI NTSTATUS IoWMIRegistrationControl(_In_ PDEVICE_OBJECT DeviceObject, _In_ ULONG Action);
