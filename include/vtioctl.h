// Private I/O control codes of the three drivers. Every code uses device type 0x22
// (FILE_DEVICE_UNKNOWN), METHOD_BUFFERED and FILE_ANY_ACCESS. The requests between the drivers
// (the filter's requests, the transport device's requests) have one code each; a few function
// numbers carry different names on the network driver's control device and on a serial port.
#pragma once

#include <wdm.h>

#define VT_IOCTL(Function) CTL_CODE(FILE_DEVICE_UNKNOWN, (Function), METHOD_BUFFERED, FILE_ANY_ACCESS)

// ----- Answered by the composite filter (sent down the function drivers' stacks)
#define IOCTL_VTDEV_GET_PEER_INFO VT_IOCTL(0x820)          // 0x222080
#define IOCTL_VTDEV_GET_MUX_INFO VT_IOCTL(0x821)           // 0x222084
#define IOCTL_VTDEV_SET_PEER_INFO VT_IOCTL(0x822)          // 0x222088
#define IOCTL_VTDEV_CREATE_CONTROL_DEVICE VT_IOCTL(0xD12)  // 0x223448
#define IOCTL_VTDEV_DELETE_CONTROL_DEVICE VT_IOCTL(0xD13)  // 0x22344C
#define IOCTL_VTDEV_GET_FILTER_DEVICE VT_IOCTL(0xD18)      // 0x223460
#define IOCTL_VTDEV_GET_PARENT_NAME VT_IOCTL(0xD1A)        // 0x223468

// ----- The network driver's transport device
#define IOCTL_VTDEV_LOOPBACK_DATA_PKT VT_IOCTL(0x818)      // 0x222060
#define IOCTL_VTDEV_SEND_CONTROL VT_IOCTL(0xD07)           // 0x22341C
#define IOCTL_VTDEV_READ_CONTROL VT_IOCTL(0xD08)           // 0x223420

// ----- The network driver's user-mode control device
#define IOCTL_VTDEV_WAIT_NOTIFY VT_IOCTL(0x801)            // 0x222004
#define IOCTL_VTDEV_SEND_ENCAPSULATED VT_IOCTL(0x80B)      // 0x22202C
#define IOCTL_VTDEV_GET_VERSION_INFO VT_IOCTL(0x817)       // 0x22205C
#define IOCTL_VTDEV_FLOW_OFF VT_IOCTL(0x81C)               // 0x222070
#define IOCTL_VTDEV_FLOW_ON VT_IOCTL(0x81D)                // 0x222074
#define IOCTL_VTDEV_SEND_RAW VT_IOCTL(0x81E)               // 0x222078
#define IOCTL_VTDEV_GET_DEVICE_NAME VT_IOCTL(0x823)        // 0x22208C
#define IOCTL_VTDEV_WAIT_V4_NOTIFY VT_IOCTL(0x832)         // 0x2220C8
#define IOCTL_VTDEV_WAIT_V6_NOTIFY VT_IOCTL(0x833)         // 0x2220CC
#define IOCTL_VTDEV_GET_VERSION_STATE VT_IOCTL(0x834)      // 0x2220D0
#define IOCTL_VTDEV_GET_PENDING_COUNT VT_IOCTL(0x835)      // 0x2220D4
#define IOCTL_VTDEV_PURGE_CLIENT VT_IOCTL(0x836)           // 0x2220D8
#define IOCTL_VTDEV_SET_DEBUG_MASK VT_IOCTL(0xD0A)         // 0x223428
#define IOCTL_VTDEV_ALLOCATE_CLIENT VT_IOCTL(0xD0C)        // 0x223430
#define IOCTL_VTDEV_GET_CLIENT_ID VT_IOCTL(0xD0F)          // 0x22343C
#define IOCTL_VTDEV_GET_SERVICE_VERSION VT_IOCTL(0xD10)    // 0x223440
#define IOCTL_VTDEV_GET_MEID VT_IOCTL(0xD11)               // 0x223444
#define IOCTL_VTDEV_CREATE_EVENT VT_IOCTL(0xD15)           // 0x223454
#define IOCTL_VTDEV_CREATE_EVENT_WIDE VT_IOCTL(0xD16)      // 0x223458
#define IOCTL_VTDEV_CLOSE_EVENT VT_IOCTL(0xD17)            // 0x22345C
#define IOCTL_VTDEV_QUERY_FILTER_DEVICE VT_IOCTL(0xD19)    // 0x223464

// ----- A serial port of the serial driver
#define IOCTL_VTOMSER_WAIT_NOTIFY VT_IOCTL(0x801)          // 0x222004
#define IOCTL_VTUSB_SYSTEM_POWER VT_IOCTL(0x814)           // 0x222050
#define IOCTL_VTUSB_DEVICE_POWER VT_IOCTL(0x815)           // 0x222054
#define IOCTL_VTUSB_VTDEV_NOTIFY VT_IOCTL(0x816)           // 0x222058
#define IOCTL_VTSER_SET_DEBUG_MASK VT_IOCTL(0x81E)         // 0x222078
#define IOCTL_VTOMSER_DRIVER_ID VT_IOCTL(0xD05)            // 0x223414
#define IOCTL_VTSER_GET_SERVICE_KEY VT_IOCTL(0xD06)        // 0x223418

static_assert(IOCTL_VTDEV_GET_PEER_INFO == 0x222080 && IOCTL_VTDEV_GET_MUX_INFO == 0x222084 &&
                  IOCTL_VTDEV_SET_PEER_INFO == 0x222088,
              "filter request codes");
static_assert(IOCTL_VTDEV_CREATE_CONTROL_DEVICE == 0x223448 && IOCTL_VTDEV_DELETE_CONTROL_DEVICE == 0x22344C &&
                  IOCTL_VTDEV_GET_FILTER_DEVICE == 0x223460 && IOCTL_VTDEV_GET_PARENT_NAME == 0x223468,
              "filter request codes");
static_assert(IOCTL_VTDEV_LOOPBACK_DATA_PKT == 0x222060 && IOCTL_VTDEV_SEND_CONTROL == 0x22341C &&
                  IOCTL_VTDEV_READ_CONTROL == 0x223420,
              "transport device codes");
static_assert(IOCTL_VTDEV_WAIT_NOTIFY == 0x222004 && IOCTL_VTDEV_SEND_ENCAPSULATED == 0x22202C &&
                  IOCTL_VTDEV_GET_VERSION_INFO == 0x22205C && IOCTL_VTDEV_FLOW_OFF == 0x222070 &&
                  IOCTL_VTDEV_FLOW_ON == 0x222074 && IOCTL_VTDEV_SEND_RAW == 0x222078 &&
                  IOCTL_VTDEV_GET_DEVICE_NAME == 0x22208C && IOCTL_VTDEV_WAIT_V4_NOTIFY == 0x2220C8 &&
                  IOCTL_VTDEV_WAIT_V6_NOTIFY == 0x2220CC && IOCTL_VTDEV_GET_VERSION_STATE == 0x2220D0 &&
                  IOCTL_VTDEV_GET_PENDING_COUNT == 0x2220D4 && IOCTL_VTDEV_PURGE_CLIENT == 0x2220D8,
              "control device codes");
static_assert(IOCTL_VTDEV_SET_DEBUG_MASK == 0x223428 && IOCTL_VTDEV_ALLOCATE_CLIENT == 0x223430 &&
                  IOCTL_VTDEV_GET_CLIENT_ID == 0x22343C && IOCTL_VTDEV_GET_SERVICE_VERSION == 0x223440 &&
                  IOCTL_VTDEV_GET_MEID == 0x223444 && IOCTL_VTDEV_CREATE_EVENT == 0x223454 &&
                  IOCTL_VTDEV_CREATE_EVENT_WIDE == 0x223458 && IOCTL_VTDEV_CLOSE_EVENT == 0x22345C &&
                  IOCTL_VTDEV_QUERY_FILTER_DEVICE == 0x223464,
              "control device codes");
static_assert(IOCTL_VTOMSER_WAIT_NOTIFY == 0x222004 && IOCTL_VTUSB_SYSTEM_POWER == 0x222050 &&
                  IOCTL_VTUSB_DEVICE_POWER == 0x222054 && IOCTL_VTUSB_VTDEV_NOTIFY == 0x222058 &&
                  IOCTL_VTSER_SET_DEBUG_MASK == 0x222078 && IOCTL_VTOMSER_DRIVER_ID == 0x223414 &&
                  IOCTL_VTSER_GET_SERVICE_KEY == 0x223418,
              "serial port codes");
