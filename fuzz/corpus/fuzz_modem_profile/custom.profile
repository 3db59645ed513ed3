name = custom
[device]
speed = full
configurations = 2
[function at]
role = at
shape = cdc-acm
interface = 0
acm_capabilities = 0x06
reflect_dtr = yes
[function odd]
role = other
shape = custom
custom_interface = 6 0 0xff 0xff 0xff
custom_endpoint = 0x8f bulk 64 0
custom_endpoint = 0x0f interrupt 16 9
custom_descriptor = 5 0x24 0 0x10 1
custom_interface = 6 1 0xff 0xff 0xff
[function net]
role = network
shape = cdc-data-alternate
interface = 2
[rpx]
framings = none
[faults]
zero_length_at = 3
