// Records that cross between the three drivers through their private requests: the control-device
// request and dispatch table the network driver hands the filter, the filter's answer about an
// interface, and the diagnostics-port record the serial driver stores in the filter. Layouts are
// fixed (64-bit pointers, little-endian) because both sides read them byte for byte.
#pragma once

#include <wdm.h>

// One dispatch routine per IRP major function, IRP_MJ_CREATE (0) to IRP_MJ_PNP (27); an entry may
// be empty. The filter calls a routine with its own control device object and the IRP; the routine
// completes or pends the IRP itself.
constexpr ULONG kControlDispatchEntries = IRP_MJ_MAXIMUM_FUNCTION + 1;

struct ControlDispatchTable
{
    PDRIVER_DISPATCH Routine[kControlDispatchEntries];
};
static_assert(kControlDispatchEntries == 28 && sizeof(ControlDispatchTable) == 28 * 8,
              "ControlDispatchTable");

// Input and answer of IOCTL_VTDEV_CREATE_CONTROL_DEVICE and IOCTL_VTDEV_DELETE_CONTROL_DEVICE.
// The pointers are kernel addresses: the filter accepts the request only from kernel mode.
struct ControlDeviceRequest
{
    PVOID Owner;                         // opaque to the filter, kept with the device
    PUNICODE_STRING DeviceName;          // "\Device\<name>"
    PUNICODE_STRING LinkName;            // "\DosDevices\Global\<name>"
    ControlDispatchTable* DispatchTable; // copied by the filter
    PDEVICE_OBJECT ControlDevice;        // written on create, read on delete
    PDEVICE_OBJECT FilterDevice;         // written on create
    UCHAR Reserved[16];                  // zero
};
static_assert(sizeof(ControlDeviceRequest) == 64, "ControlDeviceRequest is 64 bytes");
static_assert(offsetof(ControlDeviceRequest, DeviceName) == 8 &&
                  offsetof(ControlDeviceRequest, LinkName) == 16 &&
                  offsetof(ControlDeviceRequest, DispatchTable) == 24 &&
                  offsetof(ControlDeviceRequest, ControlDevice) == 32 &&
                  offsetof(ControlDeviceRequest, FilterDevice) == 40 &&
                  offsetof(ControlDeviceRequest, Reserved) == 48,
              "ControlDeviceRequest layout");

// The filter's answer to IOCTL_VTDEV_GET_MUX_INFO. Byte 0 is the sender's input and stays as
// given; bytes 2-3 are not written.
struct MuxInterfaceInfo
{
    UCHAR InterfaceNumber; // input: the sender's interface
    UCHAR BaseInterface;   // the real data interface it belongs to (itself unless a mux interface)
    UCHAR Reserved[2];
    ULONG MuxFlag;     // 1: the interface belongs to a data interface with mux interfaces
    ULONG64 DeviceKey; // the same for every function of one physical modem
};
static_assert(sizeof(MuxInterfaceInfo) == 16, "MuxInterfaceInfo is 16 bytes");
static_assert(offsetof(MuxInterfaceInfo, BaseInterface) == 1 && offsetof(MuxInterfaceInfo, MuxFlag) == 4 &&
                  offsetof(MuxInterfaceInfo, DeviceKey) == 8,
              "MuxInterfaceInfo layout");

// The diagnostics-port record: this header, then NameLength bytes of UTF-16LE name (its NUL
// included), then PortNameLength bytes of 8-bit port name (no terminator). The filter stores it as
// an opaque block.
#pragma pack(push, 1)
struct PeerInfo
{
    UCHAR Kind;            // kPeerInfoKindDiagnostics
    USHORT NameLength;     // bytes
    USHORT PortNameLength; // bytes
};
#pragma pack(pop)
static_assert(sizeof(PeerInfo) == 5 && offsetof(PeerInfo, NameLength) == 1 &&
                  offsetof(PeerInfo, PortNameLength) == 3,
              "PeerInfo header layout");

constexpr UCHAR kPeerInfoKindDiagnostics = 1;
constexpr ULONG kPeerInfoBufferSize = 4096; // the buffer senders build the record in
constexpr ULONG kPeerInfoMaxStored = 1023;  // longest record the filter stores

// The head of one record of an Rx/Tx log file, fields packed without gaps; the data follows.
#pragma pack(push, 1)
struct LogFileRecord
{
    LONGLONG SystemTime; // 100 ns units
    UCHAR RecordType;
    ULONG Length; // bytes of data that follow
};
#pragma pack(pop)
static_assert(sizeof(LogFileRecord) == 13 && offsetof(LogFileRecord, RecordType) == 8 &&
                  offsetof(LogFileRecord, Length) == 9,
              "LogFileRecord head is 13 bytes");
