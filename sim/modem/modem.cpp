// Wiring of a modem: control channels of the network functions to the RPX engine.
#include "sim/modem/modem.h"

namespace sim::modem
{

// Hands encapsulated commands to the engine; its answers go back on the same interface.
class Modem::Channel : public ControlChannelHandler
{
  public:
    Channel(rpx::Engine& engine, rpx::ControlService& control) : engine_(engine), control_(control) {}
    void OnEncapsulatedCommand(uint16_t interfaceNumber, std::span<const uint8_t> command,
                               std::vector<std::vector<uint8_t>>& replies) override
    {
        for (auto& message : engine_.HandleCommand(interfaceNumber, command))
            replies.push_back(std::move(message));
    }

    // Closing the function (DTR off) releases its clients.
    void OnDtrDropped(uint16_t interfaceNumber) override { control_.ReleaseInterfaceClients(interfaceNumber); }

  private:
    rpx::Engine& engine_;
    rpx::ControlService& control_;
};

Modem::Modem(Profile profile)
    : usb_(std::make_unique<UsbDevice>(std::move(profile))),
      engine_(std::make_unique<rpx::Engine>(usb_->profile().rpx)),
      control_(std::make_unique<rpx::ControlService>(*engine_)),
      dataFormat_(std::make_unique<rpx::DataFormatService>(*engine_)),
      device_(std::make_unique<rpx::DeviceService>(*engine_, *dataFormat_)),
      packetData_(std::make_unique<rpx::PacketDataService>(*engine_)),
      networkAccess_(std::make_unique<rpx::NetworkAccessService>(*engine_)),
      shortMessages_(std::make_unique<rpx::ShortMessageService>(*engine_)),
      simCard_(std::make_unique<SimCard>(SimCardSettingsFrom(usb_->profile().rpx))), card_(std::make_unique<rpx::CardService>(*engine_, *simCard_)),
      channel_(std::make_shared<Channel>(*engine_, *control_)),
      qos_(std::make_unique<rpx::QosService>(*engine_))
{
    for (const FunctionLayout& f : usb_->layout().functions)
    {
        if (f.role == FunctionRole::Network)
            usb_->SetControlHandler(f.index, channel_);
    }
    UsbDevice* usb = usb_.get();
    engine_->SetSink([usb](uint16_t interfaceNumber, std::vector<uint8_t> message)
                     { usb->QueueResponse(interfaceNumber, std::move(message)); });
    // The device-management PIN messages are the SIM card's.
    SimCard* card = simCard_.get();
    device_->SetPinHandler([card](const rpx::Request& request, rpx::Reply& reply)
                           { return card->HandleDeviceMessage(request, reply); });
}

void Modem::Reset()
{
    packetData_->Restart();
    dataFormat_->Restart();
    qos_->Restart();
    control_->Restart();
}

Network& Modem::UseNetwork()
{
    if (network_)
        return *network_;
    network_ = std::make_shared<Network>();
    Network::Sources sources;
    rpx::DataFormatService* dataFormat = dataFormat_.get();
    rpx::PacketDataService* packetData = packetData_.get();
    sources.grant = [dataFormat] { return dataFormat->Granted(); };
    sources.settings = profile().rpx.dataFormat;
    // The data session runs on the mux id its client bound.
    sources.muxId = [packetData] { return packetData->DataMuxId(); };
    sources.session = [packetData]
    {
        rpx::SessionAddressSet up = packetData->SessionAddresses();
        return SessionAddresses{up.ipv4, up.ipv6};
    };
    rpx::QosService* qos = qos_.get();
    sources.uplinkPacket = [qos](const UplinkPacketView& packet) { qos->CheckUplink(packet); };
    network_->Follow(std::move(sources));
    for (const FunctionLayout& f : usb_->layout().functions)
    {
        if (f.role == FunctionRole::Network)
            usb_->SetDataPlane(f.index, network_);
    }
    return *network_;
}

SerialModel& Modem::UseSerial()
{
    if (!serial_)
        serial_ = std::make_unique<SerialModel>(*usb_);
    return *serial_;
}

Modem::~Modem()
{
    serial_.reset();
    if (network_)
        network_->Follow({}); // its sources are this modem's services
    // The device may still hold the channel; make sure nothing reaches the engine afterwards.
    for (const FunctionLayout& f : usb_->layout().functions)
        usb_->SetControlHandler(f.index, nullptr);
    engine_->SetSink(nullptr);
}

} // namespace sim::modem
