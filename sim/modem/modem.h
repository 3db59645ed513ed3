// A whole modem: the USB device built from a profile, with the RPX engine and its control service
// behind the control channel of every network function (mux interfaces included). Indications the
// engine raises outside a request are queued on the interface of the client they are for.
#pragma once

#include <memory>

#include "sim/modem/network.h"
#include "sim/modem/profile.h"
#include "sim/modem/rpx.h"
#include "sim/modem/rpxcontrol.h"
#include "sim/modem/rpxdata.h"
#include "sim/modem/rpxdataformat.h"
#include "sim/modem/rpxdms.h"
#include "sim/modem/rpxnas.h"
#include "sim/modem/rpxqos.h"
#include "sim/modem/rpxsms.h"
#include "sim/modem/rpxcard.h"
#include "sim/modem/serialfn.h"
#include "sim/modem/simcard.h"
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
    rpx::NetworkAccessService& networkAccess() { return *networkAccess_; }
    // The short-message service; its Deliver is the network handing the subscriber a message.
    rpx::ShortMessageService& shortMessages() { return *shortMessages_; }
    SimCard& simCard() { return *simCard_; }
    rpx::CardService& card() { return *card_; }
    rpx::QosService& qos() { return *qos_; } // service 4 and the uplink flow-id checker
    const Profile& profile() const { return usb_->profile(); }

    // The firmware restarts its RPX side without leaving the bus: the packet-data sessions and
    // their bindings end and the data-format grant is forgotten, silently (the restarted firmware
    // does not know what it had), then the control service forgets every client id and sends
    // its indication 0x27 to every interface (ControlService::Restart). The radio side (SIM
    // card, registration) and the USB state are kept. Hosts must bring RPX up again.
    void Reset();

    // The network behind the data functions. Off by default: every network function loops its
    // uplink transfers back. UseNetwork turns it on (once; later calls return the same network):
    // every network function's data plane becomes one Network that follows the data-format grant
    // and the packet-data sessions of this modem and answers their echo requests; the QoS service
    // checks the flow id of every uplink packet it decodes.
    Network& UseNetwork();
    Network* network() { return network_.get(); }

    // The firmware of the serial functions. Off by default: they loop their uplink back.
    // UseSerial turns it on (once; later calls return the same model): the AT port answers
    // commands, the diagnostics port its frames, the NMEA port runs its GPS receiver (serialfn.h).
    SerialModel& UseSerial();
    SerialModel* serial() { return serial_.get(); }

  private:
    class Channel;
    std::unique_ptr<UsbDevice> usb_;
    std::unique_ptr<rpx::Engine> engine_;
    std::unique_ptr<rpx::ControlService> control_;
    std::unique_ptr<rpx::DataFormatService> dataFormat_;
    std::unique_ptr<rpx::DeviceService> device_; // takes service 2 over from dataFormat_
    std::unique_ptr<rpx::PacketDataService> packetData_;
    std::unique_ptr<rpx::NetworkAccessService> networkAccess_;
    std::unique_ptr<rpx::ShortMessageService> shortMessages_;
    std::unique_ptr<SimCard> simCard_;
    std::unique_ptr<rpx::CardService> card_; // SIM card service 11 in front of simCard_
    std::shared_ptr<Channel> channel_;
    std::unique_ptr<rpx::QosService> qos_;
    std::shared_ptr<Network> network_; // none until UseNetwork
    std::unique_ptr<SerialModel> serial_; // none until UseSerial; goes before the device
};

} // namespace sim::modem
