// vorex -- the -c mode's display of the inventory.
#pragma once

/// Prints the block of every inventory record with nic_fw_known, in
/// inventory order, through print_message.
void print_installed_firmware();
