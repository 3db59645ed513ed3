// The control plane's modem fixture, built into this target for the control-device tests.
#include "../control/rpx_fixture.cpp"
