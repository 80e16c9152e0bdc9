// vorex -- the HFI unit of an adapter: the RDMA device that the hfi1 driver
// registered for its PCI function.
#pragma once

#include <optional>
#include <string>

/// The unit N of the one entry hfi1_N (N decimal, no leading zero) in
/// <root>/sys/bus/pci/devices/<address>/infiniband, the kernel's numbering of
/// the adapters that the vendor tools use (opatmmtool -h takes N + 1).
/// nullopt, with why saying so, when the directory cannot be read, holds no
/// such entry (the driver is not bound to the function), or holds more than
/// one. Entries of other drivers are passed over.
std::optional<unsigned> find_hfi_unit(const std::string& address, std::string& why);
