// A whole modem: the USB device built from a profile, with the RPX engine and its control service
// behind the control channel of every network function (mux interfaces included). Indications the
// engine raises outside a request are queued on the interface of the client they are for.
#pragma once

#include <memory>

#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdata.h"
#include "sim/modem/rpxdataformat.h"
#include "sim/modem/rpxdms.h"
#include "sim/modem/usbdevice.h"

namespace sim::modem
{

class Modem
{
  public:
    explicit Modem(Profile profile = BuiltInProfile());
    ~Modem();
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    UsbDevice& usb() { return *usb_; }
    rpx::Engine& rpx() { return *engine_; }
    rpx::ControlService& control() { return *control_; }
    rpx::DataFormatService& dataFormat() { return *dataFormat_; }
    rpx::DeviceService& device() { return *device_; }
    rpx::PacketDataService& packetData() { return *packetData_; }
    const Profile& profile() const { return usb_->profile(); }

  private:
    class Channel;
    std::unique_ptr<UsbDevice> usb_;
    std::unique_ptr<rpx::Engine> engine_;
    std::unique_ptr<rpx::ControlService> control_;
    std::unique_ptr<rpx::DataFormatService> dataFormat_;
    std::unique_ptr<rpx::DeviceService> device_; // takes service 2 over from dataFormat_
    std::unique_ptr<rpx::PacketDataService> packetData_;
    std::shared_ptr<Channel> channel_;
};

} // namespace sim::modem
