base = built-in
name = built-in-faulty
[function network]
bulk_packet = 64
[faults]
configuration = 0
total_length = 0x200
truncate_last_endpoint = 3
omit_class = 0x12 0x13
