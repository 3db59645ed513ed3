# a modem with an ECM network function and one port
name = test-modem
[device]
vendor_id = 0x1234
product_id = 4660      ; decimal
bcd_usb = 0x0300
max_packet_size0 = 9
speed = super
product = "Test #1_SN:00C0FFEE_X"
remote_wakeup = no
[function net]
role = network
shape = cdc-ecm
interface = 2
interrupt_packet = 8
mdlm = yes
mdlm_detail = 0x01, 0x04
mux_interfaces = 2
[function diag]
role = diagnostics
shape = vendor
interface = 0
interrupt = off
string = Diagnostics
[rpx]
service = 0 1.6
service = 1 2.0
malformed = drop
client_limit = 4
error_invalid_client = 0x30
framings = raw-ip rmux
[vendor]
feature0 = 2
signature = 0x41 0x42 0x43
