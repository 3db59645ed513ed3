// Wiring of a modem: control channels of the network functions to the RPX engine.
#include "sim/modem/modem.h"

namespace sim::modem
{

// Hands encapsulated commands to the engine; its answers go back on the same interface.
class Modem::Channel : public ControlChannelHandler
{
  public:
    explicit Channel(rpx::Engine& engine) : engine_(engine) {}
    void OnEncapsulatedCommand(uint16_t interfaceNumber, std::span<const uint8_t> command,
                               std::vector<std::vector<uint8_t>>& replies) override
    {
        for (auto& message : engine_.HandleCommand(interfaceNumber, command))
            replies.push_back(std::move(message));
    }

  private:
    rpx::Engine& engine_;
};

Modem::Modem(Profile profile)
    : usb_(std::make_unique<UsbDevice>(std::move(profile))),
      engine_(std::make_unique<rpx::Engine>(usb_->profile().rpx)),
      control_(std::make_unique<rpx::ControlService>(*engine_)),
      dataFormat_(std::make_unique<rpx::DataFormatService>(*engine_)),
      device_(std::make_unique<rpx::DeviceService>(*engine_, *dataFormat_)),
      packetData_(std::make_unique<rpx::PacketDataService>(*engine_)), channel_(std::make_shared<Channel>(*engine_))
{
    for (const FunctionLayout& f : usb_->layout().functions)
    {
        if (f.role == FunctionRole::Network)
            usb_->SetControlHandler(f.index, channel_);
    }
    UsbDevice* usb = usb_.get();
    engine_->SetSink([usb](uint16_t interfaceNumber, std::vector<uint8_t> message)
                     { usb->QueueResponse(interfaceNumber, std::move(message)); });
}

Modem::~Modem()
{
    // The device may still hold the channel; make sure nothing reaches the engine afterwards.
    for (const FunctionLayout& f : usb_->layout().functions)
        usb_->SetControlHandler(f.index, nullptr);
    engine_->SetSink(nullptr);
}

} // namespace sim::modem
